/*
 * Uploads one take of audio for transcription and reads the answer. multipart_body writes the form
 * head, a WAV file from audio::write_wav and the closing boundary into one buffer sized in
 * advance. transcription_request wraps that buffer in a POST with the bearer token and a fresh
 * boundary. request_transcription sends it, over a connection opened early by
 * prepare_transcription when there is one, and turns the status and body into a transcript or a
 * user text. api_request_transcription runs it on the blocking pool.
 */
#include "api/transcribe.hpp"

#include <algorithm>
#include <cstdio>
#include <random>

#include "audio/wav.hpp"
#include "config/settings.hpp"
#include "json/json.hpp"

namespace mirelon_dalnik::api {
namespace {
std::string transcription_url() { return std::string(config::API_BASE) + std::string(TRANSCRIPTION_PATH); }
}  // namespace

std::string new_boundary() {
  // Each thread has its own generator, seeded once from random_device, so concurrent calls share
  // no state.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  std::string boundary;
  for (int i = 0; i < 4; ++i) {
    // 17 bytes holds 16 hex digits plus the terminator. %016llx pads with zeros, so every group is
    // exactly 16 characters even for small values.
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random()));
    // A dash goes before every group except the first: 4 × 16 + 3 = 67 characters.
    if (i) boundary += '-';
    boundary += digits;
  }
  return boundary;
}

std::string multipart_body(std::string_view boundary, std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                           std::string space) {
  std::string head = "--";
  head += boundary;
  head += "\r\nContent-Disposition: form-data; name=\"";
  head += UPLOAD_PART;
  head += "\"; filename=\"";
  head += UPLOAD_FILE_NAME;
  head += "\"\r\nContent-Type: ";
  head += UPLOAD_MIME;
  head += "\r\n\r\n";
  std::string tail = "\r\n--";
  tail += boundary;
  tail += "--\r\n";

  // Reusing space keeps its capacity, so when it already has room for size bytes the resize does
  // not reallocate.
  std::string body = std::move(space);
  // The size is exact. For a 67-character boundary the tail is "\r\n--" (4) + 67 + "--\r\n" (4) =
  // 75 bytes.
  const std::size_t size = head.size() + audio::wav_size(samples.size()) + tail.size();
  // resize_and_overwrite leaves the new bytes unfilled, so the three copies must cover all size
  // bytes. This requires write_wav to write exactly wav_size(samples.size()) bytes.
  body.resize_and_overwrite(size, [&](char* out, std::size_t) {
    auto* at = reinterpret_cast<std::uint8_t*>(out);
    at = std::copy(head.begin(), head.end(), at);
    at = audio::write_wav(at, samples, sample_rate);
    std::copy(tail.begin(), tail.end(), at);
    return size;
  });
  return body;
}

net::HttpRequest transcription_request(const net::HttpClient& http, std::string_view token,
                                       std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                       std::string space) {
  std::string boundary = new_boundary();
  auto request = net::http_request(http, "POST", transcription_url());
  request = net::with_bearer_token(std::move(request), token);
  return net::with_body(std::move(request), "multipart/form-data; boundary=" + boundary,
                        multipart_body(boundary, samples, sample_rate, std::move(space)));
}

std::optional<std::string> decode_transcribe_ok(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value) return std::nullopt;
  auto record = json::read_record(*value, "struct TranscribeOk", {{"text", json::Kind::String}});
  if (!record) return std::nullopt;
  return (*record)[0]->get<std::string>();
}

std::optional<std::string> decode_api_error_text(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value) return std::nullopt;
  auto record = json::read_record(*value, "struct ApiError", {{"error", json::Kind::String, false}});
  if (!record || !(*record)[0]) return std::nullopt;
  return (*record)[0]->get<std::string>();
}

net::EarlySend prepare_transcription(const net::HttpClient& http) {
  return net::EarlySend::prepare(http, "POST", transcription_url());
}

std::expected<std::string, std::string> request_transcription(const net::HttpClient& http, std::string_view token,
                                                              std::vector<std::int16_t> samples,
                                                              std::uint32_t sample_rate, std::string space,
                                                              net::EarlySend early) {
  auto request = transcription_request(http, token, samples, sample_rate, std::move(space));
  // Swapping with an empty vector frees the sample memory, which clear would keep, before the
  // possibly long wait for the answer.
  std::vector<std::int16_t>().swap(samples);  // the body holds the take now
  auto response = early.send(std::move(request));
  if (!response) return std::unexpected(net::network_error_message(response.error()));
  long status = response->status();
  // A 401 is reported as SIGNED_OUT before the body is read at all.
  if (status == 401) return std::unexpected(std::string(SIGNED_OUT));
  auto body = net::read_body(std::move(*response));
  // An answer too slow to read is a time-out like any other.
  if (!body && body.error().kind == net::FailureKind::timed_out) return std::unexpected(net::NO_CONNECTION);
  // On success the body must decode as a TranscribeOk; a missing or malformed body still gives the
  // generic failure text.
  if (status >= 200 && status <= 299) {
    if (body)
      if (auto text = decode_transcribe_ok(*body)) return std::move(*text);
    return std::unexpected(std::string(TRANSCRIPTION_FAILED));
  }
  // For other statuses, the service's own error text is shown when the body carries one.
  if (body)
    if (auto text = decode_api_error_text(*body)) return std::unexpected(std::move(*text));
  return std::unexpected(std::string(TRANSCRIPTION_FAILED));
}

runtime::Task<std::expected<std::string, std::string>> api_request_transcription(
    net::HttpClient http, std::string token, std::vector<std::int16_t> samples, std::uint32_t sample_rate,
    std::string space, net::EarlySend early) {
  // samples, space and early are moved out of the coroutine frame inside the job. The frame
  // outlives the awaited job, so the reference captures stay valid.
  co_return co_await runtime::run_blocking([&] {
    return request_transcription(http, token, std::move(samples), sample_rate, std::move(space), std::move(early));
  });
}

}  // namespace mirelon_dalnik::api
