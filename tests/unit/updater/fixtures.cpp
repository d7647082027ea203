/*
 * Gives the updater tests their fixtures: a temporary directory that is removed on destruction,
 * byte file reading and writing, base64 through libsodium, and real artifacts made by external
 * tools. Those are minisign key pairs and signatures, and minimal NSIS and MSI packages built with
 * makensis and wixl. Each tool runs through must_run, which calls run_tool and, on failure, throws
 * with the text of the shared tools.log in the given directory. MinisignKey keeps its key files in
 * that directory, and sign writes each payload to a fresh numbered file before signing it.
 */
#include "fixtures.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <stdexcept>

extern char** environ;

namespace mirelon_dalnik::update::testing {

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dalnik-updater-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, which is why the string's own writable buffer is passed.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing if removal fails.
  std::filesystem::remove_all(path_, ignored);
}

bool run_tool(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  // posix_spawnp needs a null-terminated argv. The pointers stay valid only while the caller's
  // argv lives.
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdin is /dev/null and its stdout is appended to the log. The dup2 that follows is
  // ordered after the open, so stderr goes to the same log.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  // posix_spawnp searches PATH for the tool. A non-zero rc means the child was never started.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // waitpid is retried only when a signal interrupts it; any other error counts as failure.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  // Only a normal exit with status 0 counts as success; death by a signal returns false.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Bytes read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // The extra parentheses keep the declaration from being read as a function declaration.
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_bytes(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream is checked after the write, so a failed open or write both throw.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string base64(const Bytes& bytes) {
  // sodium_init returns 1 when libsodium is already set up, so calling it on every encode is
  // allowed; only a negative value fails.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts the NUL. For example, 3 bytes give 5, which is resized to 4
  // characters.
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string base64(std::string_view text) { return base64(Bytes(text.begin(), text.end())); }

namespace {

void must_run(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
  // The log is opened for appending, so the thrown text also holds the output of earlier tools run
  // in this directory.
  auto log = dir / "tools.log";
  if (!run_tool(argv, log)) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    throw std::runtime_error(argv[0] + " failed:\n" + text);
  }
}

std::string text_of(const std::filesystem::path& path) {
  auto bytes = read_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

MinisignKey::MinisignKey(const std::filesystem::path& dir, const std::string& name)
    : dir_(dir), public_key_(dir / (name + ".pub")), secret_key_(dir / (name + ".key")) {
  // Generates the pair without a password (-W), overwriting any existing files of that name (-f).
  must_run({"minisign", "-G", "-W", "-f", "-p", public_key_.string(), "-s", secret_key_.string()}, dir_);
}

// Encodes the whole .pub file text, not only the key line.
std::string MinisignKey::public_key_base64() const { return base64(text_of(public_key_)); }

std::string MinisignKey::sign(const Bytes& data, bool legacy, const std::string& trusted_comment) const {
  // Shared by every key, so no two signings in the process reuse a file name.
  static std::atomic<int> counter{0};
  auto file = dir_ / ("signed-" + std::to_string(counter++));
  write_bytes(file, data);
  auto signature = file;
  signature += ".minisig";
  std::vector<std::string> argv = {"minisign", "-S",           "-s", secret_key_.string(),
                                   "-m",       file.string(),  "-x", signature.string(),
                                   "-t",       trusted_comment};
  // -l asks minisign for a legacy signature instead of the default one.
  if (legacy) argv.push_back("-l");
  must_run(argv, dir_);
  return base64(text_of(signature));
}

Bytes make_nsis_installer(const std::filesystem::path& dir) {
  auto script = dir / "installer.nsi";
  auto output = dir / "installer.exe";
  // The temporary stream is flushed and closed at the end of the statement, before makensis reads
  // the script.
  std::ofstream(script) << "OutFile \"" << output.string() << "\"\n"
                        << "RequestExecutionLevel user\nSilentInstall silent\nSection\nSectionEnd\n";
  must_run({"makensis", "-V2", script.string()}, dir);
  return read_bytes(output);
}

Bytes make_msi_package(const std::filesystem::path& dir) {
  auto payload = dir / "payload.txt";
  std::ofstream(payload) << "payload\n";
  auto source = dir / "package.wxs";
  auto output = dir / "package.msi";
  // wixl finds sources relative to the .wxs file.
  std::ofstream(source) << R"(<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Update Test" Language="1033" Version="0.1.3" Manufacturer="test"
           UpgradeCode="6f2b2c1e-4a55-4f7e-9d52-1e2f3a4b5c6d">
    <Package InstallerVersion="200" Compressed="yes"/>
    <Media Id="1" Cabinet="payload.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="UpdateTest">
          <Component Id="Payload" Guid="1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f">
            <File Id="PayloadFile" Source="payload.txt"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Payload"/></Feature>
  </Product>
</Wix>
)";
  // The temporary streams above are closed before wixl runs, and payload.txt sits next to the
  // .wxs, where the Source attribute resolves.
  must_run({"wixl", "-o", output.string(), source.string()}, dir);
  return read_bytes(output);
}

}  // namespace mirelon_dalnik::update::testing
