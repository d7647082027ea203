/*
 * Both platform versions write the bytes to a new temporary file beside the target, flush it,
 * close it and rename it over the target. Every failure after the file is created closes the
 * handle if it is still open, deletes the temporary and returns the system's message.
 */
#include "base/replace_file.hpp"

#include <algorithm>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace mirelon_dalnik {

#ifdef _WIN32

namespace {

std::unexpected<std::string> failed(DWORD error) {
  return std::unexpected(std::system_category().message(static_cast<int>(error)));
}

}  // namespace

std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path temporary = path;
  // The process id and tick count make the name unlikely to collide, and CREATE_NEW fails rather
  // than reuse an existing file.
  temporary += L".tmp" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failed(GetLastError());
  auto fail = [&](DWORD error) {
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    DeleteFileW(temporary.c_str());
    return failed(error);
  };
  for (std::size_t done = 0; done < bytes.size();) {
    DWORD written = 0;
    // WriteFile takes a DWORD count, so the writes go in chunks of at most 1 MiB; a short write
    // continues from `done`.
    auto chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr)) return fail(GetLastError());
    done += written;
  }
  if (!FlushFileBuffers(file)) return fail(GetLastError());
  BOOL closed = CloseHandle(file);
  // Cleared before the check, so fail does not close the handle a second time.
  file = INVALID_HANDLE_VALUE;
  if (!closed) return fail(GetLastError());
  if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(GetLastError());
  return {};
}

#else

namespace {

std::unexpected<std::string> failed(int error) { return std::unexpected(std::generic_category().message(error)); }

}  // namespace

std::expected<void, std::string> replace_file_contents(const std::filesystem::path& path, std::string_view bytes) {
  std::string temporary = path.string() + ".XXXXXX";
  // mkostemp replaces the six X's with a unique suffix and creates the file exclusively, so no
  // existing file is reused.
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return failed(errno);
  auto fail = [&](int error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return failed(error);
  };
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // An interrupted write is retried; a partial write continues from `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  // The temporary sits in the target's folder, so rename replaces the target in one step within
  // the same filesystem.
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
  // The rename itself reaches the disk with the folder; the new file is in place either way.
  int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)::fsync(folder);
    ::close(folder);
  }
  return {};
}

#endif

}  // namespace mirelon_dalnik
