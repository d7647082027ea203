#pragma once
// The transcription request: one WAV take uploaded as a multipart form.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"
#include "runtime/runtime.hpp"

namespace mirelon_dalnik::api {

inline constexpr std::string_view TRANSCRIPTION_PATH = "/api/transcribe";
inline constexpr std::string_view UPLOAD_PART = "file";
inline constexpr std::string_view UPLOAD_FILE_NAME = "dictation.wav";
inline constexpr std::string_view UPLOAD_MIME = "audio/wav";

inline constexpr std::string_view SIGNED_OUT = "signed_out";
inline constexpr std::string_view TRANSCRIPTION_FAILED = "Could not transcribe that. Try again.";

// Four random 64-bit numbers as 16 lower-case hex digits each, joined by "-" (67 characters).
std::string new_boundary();

// The form body with one part "file" holding the take as a WAV file. The WAV header and the
// samples are written straight into the body: the take is copied once, and nothing is filled
// before it is written. The body is made in `space` when it has room (see Take::body_space).
std::string multipart_body(std::string_view boundary, std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                           std::string space = {});

// The request as it is handed to the HTTP client: POST to the transcription URL, the bearer
// token, and the form with a new boundary.
net::HttpRequest transcription_request(const net::HttpClient& http, std::string_view token,
                                       std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                       std::string space = {});

// The transcript of a success body, or none when it is not a TranscribeOk.
std::optional<std::string> decode_transcribe_ok(std::string_view body);
// The error text of an error body; none when absent, null or not an ApiError.
std::optional<std::string> decode_api_error_text(std::string_view body);

// The transcription request's connection, to be opened while the take is still being spoken.
net::EarlySend prepare_transcription(const net::HttpClient& http);

// Blocking: sends the take (mono 16-bit samples at the given rate) and gives the transcript or
// the user text of the failure; over `early`'s connection when it has one.
std::expected<std::string, std::string> request_transcription(const net::HttpClient& http, std::string_view token,
                                                              std::vector<std::int16_t> samples,
                                                              std::uint32_t sample_rate, std::string space = {},
                                                              net::EarlySend early = {});

// The same on the blocking pool, for tasks.
runtime::Task<std::expected<std::string, std::string>> api_request_transcription(
    net::HttpClient http, std::string token, std::vector<std::int16_t> samples, std::uint32_t sample_rate,
    std::string space = {}, net::EarlySend early = {});

}  // namespace mirelon_dalnik::api
