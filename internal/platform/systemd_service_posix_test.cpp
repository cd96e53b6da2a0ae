/*
 * Checks how the control verbs turn into a unit file and systemctl calls, without touching the
 * machine's own systemd. The fixture gives each test a temporary folder for the units and a
 * scripted command runner; a test queues answers, calls a verb, then compares the recorded
 * argument lists, the error text and the files left behind. The tests after the fixture's do
 * without it: they check the unit text itself, end Run with real signals sent to this process, and
 * start real programs through RunCommand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/posix/command.h"
#include "internal/platform/posix/systemd_service.h"

namespace nimbora::platform::posix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Argv = std::vector<std::string>;
using testing::ElementsAre;

// Stands in for systemctl: records every argv and answers from a script, "active" to is-active
// once the script runs dry.
struct FakeSystemctl {
  // Grows over the whole test, across all services built from the same fixture, so expected counts
  // include the calls of earlier steps.
  std::vector<Argv> calls;
  // Used from the front, one for each call whatever its verb, so a script has to list answers in
  // the exact order of the calls. An entry may also be a Fail, which stands for a systemctl that
  // could not be run at all.
  std::deque<Result<CommandResult>> answers;

  // The returned runner keeps a pointer to this object, which therefore has to outlive the service
  // that holds the runner and must not move.
  CommandRunner Runner() {
    return [this](const Argv& argv) -> Result<CommandResult> {
      calls.push_back(argv);
      if (!answers.empty()) {
        auto answer = answers.front();
        answers.pop_front();
        return answer;
      }
      if (argv.size() > 1 && argv[1] == "is-active") return CommandResult{3, "active\n", ""};
      return CommandResult{};
    };
  }
};

// Answers as is-active does: the state word on standard output, with exit status 0 for "active"
// and 3 for other states. A non-zero status is thus an ordinary answer here, not a failed command.
CommandResult State(const std::string& state) {
  return CommandResult{state == "active" ? 0 : 3, state + "\n", ""};
}

// Each test gets a folder of its own, so that tests running side by side do not see each other's
// units. The destination for new units is the folder itself; the two package folders lie below it
// and do not exist until a test creates them.
class SystemdServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("systemd_service_test_" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error code keeps a failed removal from throwing out of the teardown; one test has
    // removed the folder by then.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Builds a fresh service over the shared folder and the shared fake. The poll interval of 1ms
  // keeps the stop tests quick, and a test that wants to reach the time-out passes a short one.
  SystemdService Service(std::chrono::milliseconds stop_timeout = 20'100ms,
                         ServiceConfig config = {}) {
    SystemdOptions options;
    options.unit_dir = dir_.string();
    options.package_unit_dirs = {PackageUnitDir("usr/lib").string(), PackageUnitDir("lib").string()};
    options.executable = "/opt/nimbora/nimbora-agent";
    options.run_command = systemctl_.Runner();
    options.stop_timeout = stop_timeout;
    options.poll_interval = 1ms;
    return SystemdService(std::move(config), std::move(options));
  }

  fs::path Unit() const { return dir_ / "NimboraAgent.service"; }
  fs::path PackageUnitDir(const std::string& lib) const { return dir_ / lib / "systemd/system"; }

  fs::path dir_;
  FakeSystemctl systemctl_;
};

TEST_F(SystemdServiceTest, InstallWritesTheUnitThenReloadsAndEnables) {
  ServiceConfig config;
  config.environment = ServiceEnvironment{{"ProgramData", "/var/lib"},
                                          {"NIMBORA_COLLECTOR_URL", "https://collector.test:8443"},
                                          {"NIMBORA_COLLECTOR_CA", "/etc/nimbora/ca.pem"}};
  auto service = Service(20'100ms, std::move(config));
  // The whole text is compared, so a changed order or an added line shows up here. The environment
  // entries have to appear in the order in which the configuration lists them.
  ASSERT_TRUE(service.Install());
  std::ifstream in(Unit());
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text,
            "[Unit]\n"
            "Description=Nimbora Agent\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/nimbora/nimbora-agent\"\n"
            "Environment=\"ProgramData=/var/lib\"\n"
            "Environment=\"NIMBORA_COLLECTOR_URL=https://collector.test:8443\"\n"
            "Environment=\"NIMBORA_COLLECTOR_CA=/etc/nimbora/ca.pem\"\n"
            "LimitNOFILE=524288\n"
            "Restart=on-failure\n"
            "RestartSec=60\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // The reload has to come first, so that systemd has read the new file by the time it is asked to
  // enable it.
  EXPECT_THAT(systemctl_.calls, ElementsAre(Argv{"systemctl", "daemon-reload"},
                                            Argv{"systemctl", "enable", "NimboraAgent.service"}));

  // The unit from the first install is still in place. The second attempt has to be refused before
  // any command runs, which is why the count below stays at two.
  auto again = RunControlVerb(service, "install");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "Failed to install Nimbora Agent: service NimboraAgent already exists");
  EXPECT_EQ(systemctl_.calls.size(), 2u);
}

// A unit that a package put in place is the service already: a second one in /etc would take its
// place and hide the package's settings file.
TEST_F(SystemdServiceTest, InstallRefusesBesideAPackagedUnit) {
  for (const std::string lib : {"usr/lib", "lib"}) {
    SCOPED_TRACE(lib);
    const fs::path packaged = PackageUnitDir(lib) / "NimboraAgent.service";
    fs::create_directories(packaged.parent_path());
    std::ofstream(packaged) << "[Unit]\n";
    auto service = Service();
    auto refused = RunControlVerb(service, "install");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Failed to install Nimbora Agent: service NimboraAgent already exists (" +
                  packaged.string() + ", from its package)");
    EXPECT_FALSE(fs::exists(Unit()));
    EXPECT_TRUE(systemctl_.calls.empty());
    // Removed so that the second round finds a packaged unit in "lib" alone and the path in its
    // message is put to the test.
    fs::remove(packaged);
  }
}

TEST_F(SystemdServiceTest, AFailedEnableLeavesNoUnitBehind) {
  auto service = Service();
  // The first answer lets the reload pass, the second fails the enable. The error output has a
  // carriage return, a blank line and an indented line; the message has to fold them into one line
  // joined by "; ".
  systemctl_.answers = {
      CommandResult{},
      CommandResult{1, "", "Failed to enable unit: boom\r\n\n  see the journal\n"}};
  auto failed = service.Install();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "systemctl enable NimboraAgent.service: exit status 1: Failed to enable unit: boom; "
            "see the journal");
  EXPECT_FALSE(fs::exists(Unit()));
  // After the rollback deletes the unit, a further reload is needed, or systemd would keep the
  // deleted unit in memory.
  EXPECT_EQ(systemctl_.calls.back(), (Argv{"systemctl", "daemon-reload"}));
}

TEST_F(SystemdServiceTest, InstallFailuresBeforeSystemctlRunsLeaveNoUnit) {
  {
    SCOPED_TRACE("settings that cannot be handed on");
    ServiceConfig config;
    // The environment can itself hold an error, and Install has to return it instead of writing a
    // unit without the settings.
    config.environment = Fail("NIMBORA_COLLECTOR_URL refused: not an https address");
    auto service = Service(20'100ms, std::move(config));
    auto failed = RunControlVerb(service, "install");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "Failed to install Nimbora Agent: NIMBORA_COLLECTOR_URL refused: not an https "
              "address");
  }
  {
    SCOPED_TRACE("a setting with a line feed");
    ServiceConfig config;
    // Written as it is, the line feed would end the assignment and make "User=nobody" a directive
    // of its own.
    config.environment = ServiceEnvironment{{"NIMBORA_COLLECTOR_CA", "/ca.pem\nUser=nobody"}};
    auto service = Service(20'100ms, std::move(config));
    auto failed = service.Install();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "setting NIMBORA_COLLECTOR_CA holds a control character");
  }
  EXPECT_FALSE(fs::exists(Unit()));
  // With its target folder gone, writing the unit fails. This comes last because the check for a
  // leftover unit above needs the folder to mean anything.
  fs::remove_all(dir_);
  {
    SCOPED_TRACE("no unit folder");
    auto service = Service();
    auto failed = service.Install();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().message(), testing::HasSubstr("No such file or directory"));
  }
  EXPECT_TRUE(systemctl_.calls.empty());
}

TEST_F(SystemdServiceTest, UninstallDisablesRemovesAndReloads) {
  auto service = Service();
  auto missing = RunControlVerb(service, "uninstall");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Failed to uninstall Nimbora Agent: service NimboraAgent is not installed");
  EXPECT_TRUE(systemctl_.calls.empty());

  // Any file under the unit's name counts as installed; its content does not matter to Uninstall.
  std::ofstream(Unit()) << "[Unit]\n";
  ASSERT_TRUE(service.Uninstall());
  EXPECT_FALSE(fs::exists(Unit()));
  EXPECT_THAT(systemctl_.calls, ElementsAre(Argv{"systemctl", "disable", "NimboraAgent.service"},
                                            Argv{"systemctl", "daemon-reload"}));
}

TEST_F(SystemdServiceTest, StartAsksSystemctl) {
  auto service = Service();
  // No unit file exists in the folder here, so this also shows that Start leaves the question of
  // whether the service is installed to systemctl.
  ASSERT_TRUE(service.Start());
  EXPECT_THAT(systemctl_.calls, ElementsAre(Argv{"systemctl", "start", "NimboraAgent.service"}));

  systemctl_.answers = {CommandResult{5, "", "Unit NimboraAgent.service not found.\n"}};
  auto failed = RunControlVerb(service, "start");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Failed to start Nimbora Agent: systemctl start NimboraAgent.service: exit status 5: "
            "Unit NimboraAgent.service not found.");
}

TEST_F(SystemdServiceTest, StopAsksThenPollsUntilStopped) {
  auto service = Service();
  // In order: the check that the service runs, the stop request, then two polls. "deactivating"
  // has to keep the polling going and "inactive" has to end it, which gives four calls.
  systemctl_.answers = {State("active"), CommandResult{}, State("deactivating"), State("inactive")};
  ASSERT_TRUE(service.Stop());
  const Argv is_active{"systemctl", "is-active", "NimboraAgent.service"};
  EXPECT_THAT(
      systemctl_.calls,
      ElementsAre(is_active, Argv{"systemctl", "stop", "--no-block", "NimboraAgent.service"},
                  is_active, is_active));
}

TEST_F(SystemdServiceTest, StopEndsAtTheTimeOutWithoutError) {
  auto service = Service(30ms);  // is-active keeps answering "active"
  ASSERT_TRUE(service.Stop());
  // At least the first check, the stop request and one poll. The exact number depends on how many
  // polls fit into 30ms, so only the lower bound is tested.
  EXPECT_GE(systemctl_.calls.size(), 3u);
}

TEST_F(SystemdServiceTest, StopFailures) {
  {
    auto service = Service();
    // A unit in the state "failed" has no running process, so the stop is refused after this one
    // question.
    systemctl_.answers = {State("failed")};
    auto refused = RunControlVerb(service, "stop");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "Failed to stop Nimbora Agent: service NimboraAgent is not running");
  }
  {
    auto service = Service();
    // The runner itself fails on the second poll; that error comes back unchanged instead of being
    // taken for a stopped service.
    systemctl_.answers = {State("active"), CommandResult{}, State("active"),
                          Fail("exec: \"systemctl\": No such file or directory")};
    auto failed = service.Stop();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "exec: \"systemctl\": No such file or directory");
  }
  {
    auto service = Service();
    systemctl_.calls.clear();
    // The second poll exits with 1 and prints no state, which has to count as an error. Status 3
    // beside a state word, as State gives it, is an answer.
    systemctl_.answers = {State("active"), CommandResult{}, State("active"),
                          CommandResult{1, "", "Failed to connect to bus\n"}};
    auto failed = service.Stop();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "systemctl is-active NimboraAgent.service: exit status 1: Failed to connect to bus");
  }
}

TEST_F(SystemdServiceTest, RestartStopsThenStarts) {
  auto service = Service();
  // Three answers cover the stop: check, request and one poll. The start is the fourth call and
  // gets the fake's default result.
  systemctl_.answers = {State("active"), CommandResult{}, State("inactive")};
  ASSERT_TRUE(RunControlVerb(service, "restart"));
  EXPECT_EQ(systemctl_.calls.back(), (Argv{"systemctl", "start", "NimboraAgent.service"}));
  EXPECT_EQ(systemctl_.calls.size(), 4u);
}

// Outside values can neither split into further words or assignments nor expand into something
// else: each goes in quotes with quotes, backslashes, specifiers and (on the command line)
// variables escaped.
TEST(SystemdUnitTextTest, OutsideValuesStayOneLiteralValue) {
  const std::string hostile = "/opt/my agent/50%h/$HOME/a\" \"LD_PRELOAD=/x.so\\";
  ServiceConfig config;
  config.environment = ServiceEnvironment{{"NIMBORA_COLLECTOR_CA", hostile}};
  const auto text = SystemdUnitText(config, hostile);
  ASSERT_TRUE(text) << text.error().message();
  // On the command line "50%h" becomes "50%%h", "$HOME" becomes "$$HOME", the inner quotes get a
  // backslash and the final backslash is doubled.
  EXPECT_THAT(*text, testing::HasSubstr("\nExecStart=\"/opt/my agent/50%%h/$$HOME/a\\\" "
                                        "\\\"LD_PRELOAD=/x.so\\\\\"\n"));
  // Only the dollar sign differs from the command line: systemd expands no variables in
  // Environment=, so a doubled one would reach the program as two.
  EXPECT_THAT(*text, testing::HasSubstr("\nEnvironment=\"NIMBORA_COLLECTOR_CA=/opt/my agent/50%%h/"
                                        "$HOME/a\\\" \\\"LD_PRELOAD=/x.so\\\\\"\n"));
  EXPECT_FALSE(SystemdUnitText(ServiceConfig{}, "/opt/agent\n[Service]\nUser=root"));
  // A settings file's path goes in unquoted, so anything a unit would split or expand is refused.
  for (const std::string file : {"etc/agent.env", "/etc/my agent.env", "/etc/%h.env",
                                 "/etc/agent.env\nUser=nobody", "/etc/\"agent\".env"}) {
    // The cases are a relative path, a space, a specifier, a line feed and quotes, each refused
    // with the path in the message.
    const auto refused = SystemdUnitText(ServiceConfig{}, "/bin/true", file);
    ASSERT_FALSE(refused) << file;
    EXPECT_EQ(refused.error().message(), "settings file " + file + " cannot be named in a unit");
  }

  // Where systemd's own checker is at hand, it reads the unit without a complaint.
  config.environment->emplace_back("NIMBORA_COLLECTOR_URL", "https://collector.test");
  // The leading "-" lets the service start when the settings file is missing. The checker looks
  // for the program on disk, hence /bin/true.
  const auto checked = SystemdUnitText(config, "/bin/true", "/etc/nimbora/agent.env");
  ASSERT_TRUE(checked);
  EXPECT_THAT(*checked, testing::HasSubstr("\nEnvironment=\"NIMBORA_COLLECTOR_URL=https://"
                                           "collector.test\"\nEnvironmentFile=-/etc/nimbora/"
                                           "agent.env\nLimitNOFILE="));
  const fs::path dir = fs::temp_directory_path() / ("unit_text_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path unit = dir / "NimboraAgent.service";
  std::ofstream(unit) << *checked;
  auto verified = RunCommand({"systemd-analyze", "verify", "--man=no", unit.string()});
  // Removed before the results are judged, so that a skip or a failed check leaves nothing behind.
  fs::remove_all(dir);
  if (!verified) GTEST_SKIP() << "no systemd-analyze here: " << verified.error().message();
  EXPECT_EQ(verified->exit_status, 0) << verified->err;
  EXPECT_EQ(verified->err, "");
}

// Serves one Run only: a promise can be fulfilled once, and a second Start would throw.
struct ScriptedProgram : ServiceProgram {
  std::promise<void> started;
  Result<void> start_result;
  Result<void> stop_result;
  int stops = 0;
  Result<void> Start() override {
    started.set_value();
    return start_result;
  }
  Result<void> Stop() override {
    ++stops;
    return stop_result;
  }
};

// Each signal gets a new service and program, and Run works on a second thread while this one
// sends the signal.
TEST(SystemdRunTest, RunsUntilSigtermThenReturnsStopsResult) {
  for (int sig : {SIGTERM, SIGINT}) {
    SystemdService service(ServiceConfig{}, SystemdOptions{});
    ScriptedProgram program;
    program.stop_result = Fail("server shutdown: context deadline exceeded");
    auto started = program.started.get_future();
    auto run = std::async(std::launch::async, [&] { return service.Run(program); });
    // The signal may go out only once Start has been entered. Run has to have taken charge of both
    // signals by then, since their default action would end the test process.
    started.wait();
    ASSERT_EQ(::kill(::getpid(), sig), 0);
    auto result = run.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "server shutdown: context deadline exceeded");
    // Read after run.get(), which waits for the other thread to finish, so the plain counter needs
    // no lock.
    EXPECT_EQ(program.stops, 1);
  }
}

TEST(SystemdRunTest, AFailedStartIsReturnedWithoutWaiting) {
  SystemdService service(ServiceConfig{}, SystemdOptions{});
  ScriptedProgram program;
  program.start_result = Fail("no engine");
  // Called on the test's own thread: a Run that waited for a signal after the failed start would
  // hang here. A program that did not start is not stopped either.
  auto result = service.Run(program);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "no engine");
  EXPECT_EQ(program.stops, 0);
}

TEST(RunCommandTest, PassesArgumentsVerbatimWithoutAShell) {
  // A shell would run "$(id)", end the command at ";" and squeeze the two spaces; all three have
  // to come through unchanged.
  auto echoed = RunCommand({"echo", "$(id)", ";", "a  b"});
  ASSERT_TRUE(echoed) << echoed.error().message();
  EXPECT_EQ(echoed->exit_status, 0);
  EXPECT_EQ(echoed->out, "$(id) ; a  b\n");

  // A program that ran and failed still gives a result, with its status and error output. Only one
  // that could not be started, as below, gives an error.
  auto listed = RunCommand({"ls", "/no/such/path/for/run/command"});
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->exit_status, 0);
  EXPECT_TRUE(listed->out.empty());
  EXPECT_FALSE(listed->err.empty());

  auto missing = RunCommand({"no-such-program-for-run-command"});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(),
              testing::StartsWith("exec: \"no-such-program-for-run-command\": "));
}

}  // namespace
}  // namespace nimbora::platform::posix
