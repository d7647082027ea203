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

// The form body with one part "file" holding the take.
std::string multipart_body(std::string_view boundary, std::span<const std::uint8_t> wav);

// The transcript of a success body, or none when it is not a TranscribeOk.
std::optional<std::string> decode_transcribe_ok(std::string_view body);
// The error text of an error body; none when absent, null or not an ApiError.
std::optional<std::string> decode_api_error_text(std::string_view body);

// Blocking: sends the take and gives the transcript or the user text of the failure.
std::expected<std::string, std::string> request_transcription(const net::HttpClient& http, std::string_view token,
                                                              std::vector<std::uint8_t> wav);

// The same on the blocking pool, for tasks.
runtime::Task<std::expected<std::string, std::string>> api_request_transcription(net::HttpClient http,
                                                                                 std::string token,
                                                                                 std::vector<std::uint8_t> wav);

}  // namespace mirelon_dalnik::api
