// The whole update check against the local HTTPS stand-in as the update host, with installers
// signed at test time by the real minisign tool.
#include "update/update_check.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "fixtures.hpp"
#include "platform/fake/installer_fake.hpp"
#include "platform/linux/installer_linux.hpp"
#include "service/standin.hpp"
#include "shell/headless/headless.hpp"
#include "update/errors.hpp"
#include "update/http.hpp"

namespace mirelon_dalnik::update {
namespace {

using nlohmann::json;
using testing::Bytes;

// Starts the coroutine on the worker executor and blocks on its future, so each check runs to the
// end before the test goes on.
template <class T>
T run(runtime::Task<T> task) {
  return asio::co_spawn(runtime::worker_executor(), std::move(task), asio::use_future).get();
}

// "installed", "nothing", "not installable" or the error text: readable in a failure message.
std::string outcome(const std::expected<UpdateResult, std::string>& result) {
  if (!result) return "error: " + result.error();
  switch (result->outcome) {
    case UpdateOutcome::Installed:
      return "installed " + result->version;
    case UpdateOutcome::NotInstallable:
      return "not installable " + result->version;
    default:
      return "nothing";
  }
}

// The stand-in's header list: [[name, value]].
json header(const char* name, const char* value) { return json::array({json::array({name, value})}); }

// Builds the expected message through update_error_text itself, so tests compare with the real
// wording.
std::string text(UpdateErrorKind kind, std::string detail = {}) { return update_error_text({kind, std::move(detail)}); }

// State shared by the whole suite lives in Shared: one built NSIS installer, one host and two
// keys, made once because makensis and minisign are slow tools. Each test gets its own `temp` and
// installer service. `log_start` marks where this test's requests begin in the host's log; loops
// reset it for each case.
class UpdateCheck : public ::testing::Test {
 protected:
  // SetUpTestSuite runs before any fixture is constructed, so host() and installer_bytes() find
  // shared_ already set.
  static void SetUpTestSuite() {
    shared_ = new Shared;
    shared_->installer = testing::make_nsis_installer(shared_->tools.path());
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  // `tools` is declared first because both keys are made inside its folder.
  struct Shared {
    testing::ScratchDir tools;
    standin::StandIn host;
    testing::MinisignKey key{tools.path(), "release"};
    testing::MinisignKey other_key{tools.path(), "other"};
    Bytes installer;
  };
  static Shared* shared_;

  standin::StandIn& host() { return shared_->host; }
  const Bytes& installer_bytes() { return shared_->installer; }
  std::string sign(const Bytes& bytes, bool legacy = false) { return shared_->key.sign(bytes, legacy); }

  testing::ScratchDir temp;
  std::shared_ptr<platform::FakeInstallerService> installer =
      std::make_shared<platform::FakeInstallerService>(temp.path());
  // Records the log length when the fixture is built, so requested() skips earlier tests'
  // requests.
  std::size_t log_start = host().log().size();

  // The application as the update check sees it: the updater settings, version 0.1.2 and the
  // updater service with `service` as its installer starter.
  shell::AppHandle app(std::vector<std::string> endpoints = {},
                       std::shared_ptr<platform::InstallerService> service = nullptr) {
    // An empty list means the host's /latest.json. A test passes its own list to point elsewhere.
    if (endpoints.empty()) endpoints = {host().url("/latest.json")};
    shell::AppContext context;
    // The settings give the endpoints, the shared key's public key, and passive install mode for
    // Windows.
    context.config.plugins["updater"] = {{"endpoints", endpoints},
                                         {"pubkey", shared_->key.public_key_base64()},
                                         {"windows", {{"installMode", "passive"}}}};
    // 0.1.2 is the running version that every release is compared with.
    context.package.version = SemVer{0, 1, 2, "", ""};
    auto options = host().client_options();
    // Uses the given service, or the fixture's installer when none is given. The client factory
    // builds the HTTP client from the host's client options on each call.
    auto plugin = std::make_shared<UpdaterPlugin>(service ? service : installer,
                                                  [options] { return build_updater_client_with(options); });
    shell::Builder builder;
    builder.plugin(plugin);
    auto built = builder.build(std::move(context), std::make_unique<shell::headless::HeadlessBackend>());
    EXPECT_TRUE(built) << built.error();
    // The App is stored in apps_ and the handle comes from that stored copy, so the App lives
    // until the fixture ends.
    apps_.push_back(std::move(*built));
    return apps_.back().handle();
  }

  // Replaces every route on the host. A null manifest gives an empty body, used with statuses such
  // as 204, 404 and 500.
  void serve(const json& manifest, std::vector<json> more_routes = {}, int manifest_status = 200) {
    json routes = json::array();
    routes.push_back({{"method", "GET"},
                      {"path", "/latest.json"},
                      {"status", manifest_status},
                      {"headers", header("Content-Type", "application/json")},
                      {"body", manifest.is_null() ? "" : manifest.dump()}});
    for (auto& route : more_routes) routes.push_back(std::move(route));
    host().set_routes(routes);
  }

  // The body is sent as base64 so binary installer bytes survive the JSON route table.
  json installer_route(const std::string& path, const Bytes& bytes, int status = 200) {
    return {{"method", "GET"},
            {"path", path},
            {"status", status},
            {"headers", header("Content-Type", "application/octet-stream")},
            {"body_base64", testing::base64(bytes)}};
  }

  // The signature always covers the shared installer bytes under the main key, so it verifies only
  // if the route serves those same bytes.
  json release(std::string version, const std::string& path = "/installer.exe") {
    return {{"version", std::move(version)},
            {"pub_date", "2025-11-02T09:30:00Z"},
            {"url", host().url(path)},
            {"signature", sign(installer_bytes())}};
  }

  // Builds a fresh app for each check, so the apps share no state.
  std::expected<UpdateResult, std::string> check(std::vector<std::string> endpoints = {}) {
    return run(check_and_install_update(app(std::move(endpoints))));
  }

  // Paths requested since the test began.
  std::vector<std::string> requested() {
    std::vector<std::string> paths;
    auto log = host().log();
    for (std::size_t i = log_start; i < log.size(); ++i) paths.push_back(log[i].path);
    return paths;
  }

  bool nothing_written() { return std::filesystem::is_empty(temp.path()); }

  // The one installer started, with its file holding exactly the served bytes.
  void expect_installed(const std::string& version) {
    // The started file must sit in a folder named for the version directly under `temp`, and must
    // hold exactly the served bytes.
    auto started = installer->started();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(started[0].cleaned_up);
    std::filesystem::path file = started[0].command.file;
    EXPECT_EQ(file.filename().string(), "Mirelon Dalnik-" + version + "-installer.exe");
    EXPECT_TRUE(file.parent_path().filename().string().starts_with("Mirelon Dalnik-" + version + "-updater-"));
    EXPECT_EQ(file.parent_path().parent_path(), temp.path());
    EXPECT_EQ(testing::read_bytes(file), installer_bytes());
    EXPECT_EQ(started[0].command.parameters, "/P /R /UPDATE /ARGS");
  }

  // A refusal must also leave `temp` empty and start no installer.
  void expect_refused(const std::expected<UpdateResult, std::string>& result, const std::string& error_text) {
    ASSERT_FALSE(result) << "expected: " << error_text;
    EXPECT_EQ(result.error(), error_text);
    EXPECT_TRUE(nothing_written());
    EXPECT_TRUE(installer->started().empty());
  }

 private:
  std::vector<shell::App> apps_;
};

UpdateCheck::Shared* UpdateCheck::shared_ = nullptr;

// A 204 answer means nothing to install, and the installer is never requested. The manifest
// request must send Accept: application/json and the updater's User-Agent.
TEST_F(UpdateCheck, NoContentIsNothingToInstall) {
  serve(nullptr, {}, 204);
  EXPECT_EQ(outcome(check()), "nothing");
  EXPECT_EQ(requested(), std::vector<std::string>{"/latest.json"});
  auto log = host().log();
  EXPECT_EQ(log.back().header("Accept"), "application/json");
  EXPECT_EQ(log.back().header("User-Agent"), UPDATER_USER_AGENT);
}

// Against 0.1.2, equal versions and lower ones are nothing, and so is a pre-release of 0.1.2,
// which ranks below it. Leading 'v's are ignored, even two of them, and "0.1.2+1" counts as newer
// here.
TEST_F(UpdateCheck, OnlyAStrictlyNewerVersionIsInstalled) {
  struct Case {
    std::string version;
    bool newer;
  };
  for (const auto& c : std::vector<Case>{{"0.1.2", false},
                                         {"v0.1.2", false},
                                         {"vv0.1.2", false},
                                         {"0.1.2-rc.1", false},
                                         {"0.1.1", false},
                                         {"0.1.3", true},
                                         {"0.2.0-beta", true},
                                         {"0.1.2+1", true},
                                         {"v0.1.3", true}}) {
    SCOPED_TRACE(c.version);
    // Each case gets its own folder, installer service and log start, so an install from an
    // earlier case cannot show up in a later one.
    testing::ScratchDir folder;
    installer = std::make_shared<platform::FakeInstallerService>(folder.path());
    log_start = host().log().size();
    serve(release(c.version), {installer_route("/installer.exe", installer_bytes())});
    // Drops every leading 'v'; for example, "vv0.1.2" becomes "0.1.2".
    std::string stripped = c.version.substr(c.version.find_first_not_of('v'));
    EXPECT_EQ(outcome(check()), c.newer ? "installed " + stripped : "nothing");
    if (c.newer) {
      ASSERT_EQ(installer->started().size(), 1u);
      EXPECT_EQ(std::filesystem::path(installer->started()[0].command.file).filename().string(),
                "Mirelon Dalnik-" + stripped + "-installer.exe");
      EXPECT_EQ(requested(), (std::vector<std::string>{"/latest.json", "/installer.exe"}));
      // The installer download must send Accept: application/octet-stream.
      EXPECT_EQ(host().log().back().header("Accept"), "application/octet-stream");
      EXPECT_EQ(host().log().back().header("User-Agent"), UPDATER_USER_AGENT);
    } else {
      EXPECT_TRUE(installer->started().empty());
      EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
      EXPECT_EQ(requested(), std::vector<std::string>{"/latest.json"});
    }
  }
}

TEST_F(UpdateCheck, InstallsTheNewerReleaseStartingItsInstaller) {
  serve(release("0.1.3"), {installer_route("/installer.exe", installer_bytes())});
  EXPECT_EQ(outcome(check()), "installed 0.1.3");
  expect_installed("0.1.3");
}

TEST_F(UpdateCheck, AcceptsALegacySignature) {
  json manifest = release("0.1.3");
  manifest["signature"] = sign(installer_bytes(), true);
  serve(manifest, {installer_route("/installer.exe", installer_bytes())});
  EXPECT_EQ(outcome(check()), "installed 0.1.3");
  expect_installed("0.1.3");
}

// "windows-x86_64-nsis" wins over "windows-x86_64" when both are present, and other platform keys
// are skipped. Each route serves the same bytes, so only the requested path shows which entry was
// picked.
TEST_F(UpdateCheck, TakesTheInstallerOfTheFirstTargetKeyPresent) {
  json entry_nsis = {{"url", host().url("/nsis.exe")}, {"signature", sign(installer_bytes())}};
  json entry_plain = {{"url", host().url("/plain.exe")}, {"signature", sign(installer_bytes())}};
  std::vector<json> routes = {installer_route("/nsis.exe", installer_bytes()),
                              installer_route("/plain.exe", installer_bytes())};
  struct Case {
    json platforms;
    std::string path;
  };
  for (const auto& c : std::vector<Case>{
           {{{"windows-x86_64", entry_plain}}, "/plain.exe"},
           {{{"windows-x86_64", entry_plain}, {"windows-x86_64-nsis", entry_nsis}}, "/nsis.exe"},
           {{{"darwin-aarch64", entry_nsis}, {"windows-x86_64", entry_plain}}, "/plain.exe"},
       }) {
    SCOPED_TRACE(c.path);
    log_start = host().log().size();
    // `platforms` wins over top-level keys, which point nowhere here.
    serve({{"name", "0.1.3"}, {"platforms", c.platforms}, {"url", host().url("/nowhere")}}, routes);
    EXPECT_EQ(outcome(check()), "installed 0.1.3");
    EXPECT_EQ(requested(), (std::vector<std::string>{"/latest.json", c.path}));
  }
}

// Each manifest must be refused after only /latest.json is fetched, so these faults stop the check
// before any download.
TEST_F(UpdateCheck, RefusesManifestsItCannotUse) {
  json no_target = {{"version", "0.1.3"},
                    {"platforms", {{"linux-x86_64", {{"url", host().url("/x")}, {"signature", "x"}}}}}};
  json no_url = release("0.1.3");
  no_url.erase("url");
  json no_signature = release("0.1.3");
  no_signature.erase("signature");
  json bad_date = release("0.1.3");
  bad_date["pub_date"] = "2025-02-30T10:00:00Z";
  json entry_without_url = {{"version", "0.1.3"}, {"platforms", {{"windows-x86_64", {{"signature", "x"}}}}}};
  // "0.1.03" is refused because its patch number has a leading zero.
  json bad_version = release("0.1.03");

  struct Case {
    const char* name;
    json manifest;
    UpdateErrorKind kind;
    std::string detail;
  };
  for (const auto& c : std::vector<Case>{
           {"no target", no_target, UpdateErrorKind::NoTarget, ""},
           {"no url", no_url, UpdateErrorKind::MissingKey, "\"url\""},
           {"no signature", no_signature, UpdateErrorKind::MissingKey, "\"signature\""},
           {"bad pub_date", bad_date, UpdateErrorKind::BadPubDate, "the day is out of range"},
           {"entry without url", entry_without_url, UpdateErrorKind::Manifest,
            "missing field `url` of platform entry \"windows-x86_64\""},
           {"bad version", bad_version, UpdateErrorKind::Manifest,
            "invalid version \"0.1.03\": patch version has a leading zero"},
       }) {
    SCOPED_TRACE(c.name);
    log_start = host().log().size();
    serve(c.manifest, {installer_route("/installer.exe", installer_bytes())});
    expect_refused(check(), text(c.kind, c.detail));
    EXPECT_EQ(requested(), std::vector<std::string>{"/latest.json"});
  }
  // The NoTarget text names both keys, in the order they are preferred.
  EXPECT_EQ(text(UpdateErrorKind::NoTarget),
            "The update manifest has no platform entry for \"windows-x86_64-nsis\" or \"windows-x86_64\".");
  EXPECT_EQ(text(UpdateErrorKind::MissingKey, "\"url\""), "The update manifest has no \"url\".");
}

// Each download is fetched but fails verification, and `temp` must stay empty, so the signature is
// checked before the installer is written. An HTML page served with status 200 fails as
// SignatureInvalid.
TEST_F(UpdateCheck, RefusesADownloadThatDoesNotVerifyWithNothingWritten) {
  Bytes tampered = installer_bytes();
  // Flips one bit of the middle byte, enough to break the signature.
  tampered[tampered.size() / 2] ^= 0x01;
  std::string page = "<!doctype html><title>Not here</title>";
  json by_other_key = release("0.1.3");
  by_other_key["signature"] = shared_->other_key.sign(installer_bytes());

  struct Case {
    const char* name;
    json manifest;
    json route;
    UpdateErrorKind kind;
  };
  for (const auto& c : std::vector<Case>{
           {"another key", by_other_key, installer_route("/installer.exe", installer_bytes()),
            UpdateErrorKind::OtherKey},
           {"tampered byte", release("0.1.3"), installer_route("/installer.exe", tampered),
            UpdateErrorKind::SignatureInvalid},
           {"html page with 200", release("0.1.3"), installer_route("/installer.exe", Bytes(page.begin(), page.end())),
            UpdateErrorKind::SignatureInvalid},
       }) {
    SCOPED_TRACE(c.name);
    serve(c.manifest, {c.route});
    expect_refused(check(), text(c.kind));
  }
}

// A 404 manifest and a 404 download each have their own text. The refused and untrusted listeners
// must report the curl error code in parentheses.
TEST_F(UpdateCheck, FailsOnHostsThatDoNotAnswerWell) {
  serve(nullptr, {}, 404);
  expect_refused(check(), std::string(NO_RELEASE_MANIFEST_TEXT));

  serve(release("0.1.3"), {installer_route("/installer.exe", installer_bytes(), 404)});
  expect_refused(check(), "The update download failed with status 404 Not Found.");

  auto refused = check({host().url_on("refused", "/latest.json")});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("(curl 7)"), std::string::npos) << refused.error();

  auto untrusted = check({host().url_on("untrusted", "/latest.json")});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("(curl 60)"), std::string::npos) << untrusted.error();
  EXPECT_TRUE(nothing_written());
}

// A manifest is small: a longer one is refused before it is read whole.
TEST_F(UpdateCheck, AManifestLongerThanTheCapIsRefused) {
  host().set_routes(json::array({{{"method", "GET"},
                                  {"path", "/latest.json"},
                                  {"body", release("0.1.3").dump() + std::string(MAX_MANIFEST_BYTES, ' ')}},
                                 installer_route("/installer.exe", installer_bytes())}));
  auto long_one = check();
  ASSERT_FALSE(long_one) << outcome(long_one);
  EXPECT_NE(long_one.error().find("longer than " + std::to_string(MAX_MANIFEST_BYTES) + " bytes"), std::string::npos)
      << long_one.error();
  EXPECT_EQ(requested(), std::vector<std::string>{"/latest.json"});
}

// A manifest that comes one byte every 25 s ends the check with an answer all the same.
TEST_F(UpdateCheck, AManifestThatTricklesInEndsTheCheck) {
  host().set_routes(json::array({{{"method", "GET"},
                                  {"path", "/latest.json"},
                                  {"fault", "drip_after_head"},
                                  {"rate", 0.04},
                                  {"body", release("0.1.3").dump()}}}));
  // Started by hand instead of through run(), so wait_for can limit the test to 150 seconds
  // instead of blocking for good if the check never ends.
  auto checking = asio::co_spawn(runtime::worker_executor(), check_and_install_update(app()), asio::use_future);
  ASSERT_EQ(checking.wait_for(std::chrono::seconds(150)), std::future_status::ready) << "the check never ended";
  auto trickled = checking.get();
  ASSERT_FALSE(trickled) << outcome(trickled);
  EXPECT_TRUE(nothing_written());
}

// The manifest may move to another https host, never into the clear.
TEST_F(UpdateCheck, FollowsRedirectsOverHttpsOnly) {
  // Builds a route that answers 302 with the given Location header.
  auto moved_to = [&](const char* path, const std::string& location) {
    return json{{"method", "GET"}, {"path", path}, {"status", 302}, {"headers", header("Location", location.c_str())}};
  };
  serve(release("0.1.3"), {installer_route("/installer.exe", installer_bytes()),
                           moved_to("/moved.json", host().url_on("other", "/latest.json")),
                           moved_to("/clear.json", host().url_on("plain", "/latest.json"))});
  // /clear.json points at the plain listener. The check must fail with "was not followed", and the
  // log loop shows no request ever reached "plain".
  auto cleared = check({host().url("/clear.json")});
  ASSERT_FALSE(cleared);
  EXPECT_NE(cleared.error().find("was not followed"), std::string::npos) << cleared.error();
  EXPECT_TRUE(installer->started().empty());
  auto log = host().log();
  for (std::size_t i = log_start; i < log.size(); ++i) EXPECT_NE(log[i].listener, "plain") << log[i].target;

  // /moved.json points at another https listener, and the check follows it through to an install.
  EXPECT_EQ(outcome(check({host().url("/moved.json")})), "installed 0.1.3");
  expect_installed("0.1.3");
}

TEST_F(UpdateCheck, NeedsAnHttpsEndpoint) {
  // An http endpoint is refused before any request is made.
  expect_refused(check({"http://localhost:1/latest.json"}), std::string(INSECURE_ENDPOINT_TEXT));
  // An updater entry without endpoints.
  shell::AppContext context;
  context.config.plugins["updater"] = {{"endpoints", json::array()}, {"pubkey", "x"}};
  shell::Builder builder;
  // The updater is built without the client factory and with an empty endpoint list, so it fails
  // on the missing endpoints.
  builder.plugin(std::make_shared<UpdaterPlugin>(installer));
  auto built = builder.build(std::move(context), std::make_unique<shell::headless::HeadlessBackend>());
  ASSERT_TRUE(built);
  expect_refused(run(check_and_install_update(built->handle())), std::string(NO_ENDPOINTS_TEXT));
  // Neither refusal sent any request to the host.
  EXPECT_TRUE(requested().empty());
}

// Linux has no installer to start: a newer release is reported as such and its installer is not
// even downloaded, by "Check now" or by the start-up check; an older one is nothing to install.
TEST_F(UpdateCheck, OnLinuxANewerReleaseIsReportedAndNothingIsDownloaded) {
  // The Linux service reports newer releases as not installable. The start-up task fetches only
  // the manifest and never calls restart.
  auto linux_installer = platform::make_linux_installer_service();
  serve(release("v0.1.3"), {installer_route("/installer.exe", installer_bytes())});
  EXPECT_EQ(outcome(run(check_and_install_update(app({}, linux_installer)))), "not installable 0.1.3");
  EXPECT_EQ(requested(), std::vector<std::string>{"/latest.json"});

  int restarts = 0;
  run(startup_update_task(app({}, linux_installer), [&](const shell::AppHandle&) { ++restarts; }));
  EXPECT_EQ(restarts, 0);
  EXPECT_EQ(requested(), (std::vector<std::string>{"/latest.json", "/latest.json"}));

  // No installer route is served: the older release must finish as nothing without one.
  serve(release("0.1.2"));
  EXPECT_EQ(outcome(run(check_and_install_update(app({}, linux_installer)))), "nothing");
  EXPECT_TRUE(nothing_written());
}

// Only the first start-up check installs and restarts. An equal version and a 500 answer each
// return from run() without a restart.
TEST_F(UpdateCheck, TheStartUpCheckRestartsOnlyAfterAnInstall) {
  int restarts = 0;
  auto restart = [&](const shell::AppHandle&) { ++restarts; };
  serve(release("0.1.3"), {installer_route("/installer.exe", installer_bytes())});
  run(startup_update_task(app(), restart));
  EXPECT_EQ(restarts, 1);
  expect_installed("0.1.3");

  serve(release("0.1.2"));
  run(startup_update_task(app(), restart));
  serve(nullptr, {}, 500);
  run(startup_update_task(app(), restart));
  EXPECT_EQ(restarts, 1);

  // An installer the system will not start: the program goes on, and "Check now" is told why.
  auto refusing = std::make_shared<platform::FakeInstallerService>(temp.path());
  refusing->fail_start("The installer could not be started: blocked by policy");
  serve(release("0.1.3"), {installer_route("/installer.exe", installer_bytes())});
  run(startup_update_task(app({}, refusing), restart));
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(outcome(run(check_and_install_update(app({}, refusing)))),
            "error: The installer could not be started: blocked by policy");
}

}  // namespace
}  // namespace mirelon_dalnik::update
