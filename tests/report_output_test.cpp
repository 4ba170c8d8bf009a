/*
 * Checks what becomes of a report's destination when a run succeeds, fails, stays incomplete or is
 * ended by a signal. Most tests plant an old report, run the program and then compare the
 * destination's bytes and the directory's names, so a forgotten temporary file shows up as an
 * extra name. Runs that can share the test process go through the ReportFile fixture; those that
 * need real descriptors or die by a signal get a child process. A forked child starts before the
 * fake server and waits on a pipe for its address.
 */
#include "main/report_output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>
#include <thread>

#include "fake_server.hpp"
#include "harness.hpp"
#include "main/driver.hpp"
#include "util/signal_handler.hpp"
#include "util/temp_file.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using testing::banner;
using testing::credentials_env;
using testing::Invocation;
using testing::run_tarvik;
using testing::TempDir;

// The bytes 0x01 and 0xff would show up any text conversion of the file. The text holds no null
// byte, so strlen below measures all of it.
constexpr auto k_old_report = "previous report\n\x01\xff kept byte for byte";
// The name with a comma is quoted, and the missing domain of the second customer leaves an empty
// last field.
constexpr auto k_customers_csv = "ID,Name,Domain\n1,Contoso,contoso.com\n2,\"Fabrikam, Inc.\",\n";

// Directory iteration has no set order, so the names are sorted to compare equal to a literal
// list. Hidden files are included, but subdirectories are not entered.
std::vector<std::string> listing(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& path) {
  // The zeroed struct makes a failed stat yield mode 0, which matches none of the modes expected
  // below. The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

mode_t current_umask() {
  // umask can be read only by setting it, so a passing value goes in and the old one is put back.
  // The mask belongs to the whole process: a file created by another thread between the two calls
  // would get 022.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// An ODS file is a ZIP archive whose first entry is named "mimetype". A ZIP local header has 30
// fixed bytes before the entry name, hence offset 30 and length 8. The size test comes first
// because substr throws when its start lies past the end.
bool is_ods(const std::string& bytes) {
  return bytes.size() > 100 && bytes.starts_with("PK\x03\x04") && bytes.substr(30, 8) == "mimetype";
}

// A signed-in run against the fake API: one organization, two customers
// with a subscription each.
void serve_two_customers(testing::FakeServer& server) {
  // Id 7 comes back as OrganizationId=7 in the request targets that tests match.
  server.service().set_organizations({{.id = 7, .name = "Partner Org"}});
  server.service().set_customers({{.id = 1, .name = "Contoso", .domain = "contoso.com"},
                                  {.id = 2, .name = "Fabrikam, Inc.", .domain = std::nullopt}});
  // One object serves both customers with only its id changed, 11 and then 21. Seats and status
  // stay unset, which the licenses CSV shows as 0 and unknown.
  Subscription subscription;
  subscription.id = 11;
  subscription.name = "Microsoft 365 E3";
  server.service().set_subscriptions(1, {subscription});
  subscription.id = 21;
  server.service().set_subscriptions(2, {subscription});
}

// Gives each test its own server and directory. The directory is also the run's working directory,
// so a relative --out name lands where listing looks.
class ReportFile : public ::testing::Test {
 protected:
  void SetUp() override { serve_two_customers(server); }

  // Credentials are supplied by default; a test passes an empty environment to run without them.
  testing::RunResult run(std::vector<std::string> args, Environment env = credentials_env()) {
    return run_tarvik(Invocation{
        .args = std::move(args), .env = std::move(env), .cwd = dir.path(), .api_base = server.base_url()});
  }

  testing::FakeServer server;
  TempDir dir;
};

// Each case fails a listing the report needs, at its start or after part of it is written. The run
// must exit with 1, end standard error with the server's failure, and leave the directory as it
// was.
TEST_F(ReportFile, FailedRunLeavesTheOldFileByteForByte) {
  struct Case {
    std::vector<std::string> args;
    std::string failing_path;
  };
  const std::vector<Case> cases = {
      {{"--format", "csv", "customers", "list"}, "/api/v1/customertenants/"},
      {{"--format", "json", "customers", "list"}, "/api/v1/customertenants/"},
      {{"--format", "table", "customers", "list"}, "/api/v1/customertenants/"},
      // The customer's details are written before its subscriptions fail.
      {{"--format", "table", "customers", "show", "1"}, "/api/v1/subscriptions/"},
      {{"--format", "ods", "export", "licenses"}, "/api/v1/customertenants/"},
  };
  for (const auto& c : cases) {
    // args[1] is the format and args[2] the first word of the command, so the first case is traced
    // as "csv customers".
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    // Drops the failure set by the case before, so that this case fails at its own path.
    server.clear_replies();
    server.set_reply(c.failing_path, {.status = 500, .body = "boom"});
    dir.write("report.out", k_old_report);
    std::vector<std::string> args = {"--out", "report.out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.ends_with("❌ HTTP 500 Internal Server Error — boom\n")) << result.err;
    EXPECT_EQ(dir.read("report.out"), k_old_report);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"report.out"});
  }
}

// Runs each format twice: first over an existing file, whose mode must survive, and then with no
// file there, where the mode must follow the umask.
TEST_F(ReportFile, CompleteReportReplacesTheOldFileKeepingItsMode) {
  struct Case {
    std::string format;
    std::vector<std::string> command;
    std::string starts_with;
  };
  const std::vector<Case> cases = {
      {"csv", {"customers", "list"}, k_customers_csv},
      {"json", {"customers", "list"}, "[\n  {\n"},
      {"table", {"customers", "list"}, "  ID        Name"},
      {"ods", {"export", "licenses"}, "PK\x03\x04"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    std::vector<std::string> args = {"--format", c.format, "--out", "report.out"};
    args.insert(args.end(), c.command.begin(), c.command.end());

    const auto old = dir.write("report.out", k_old_report);
    // Mode 0640 differs from the 0644 a new file gets under the common umask 022, so a mode that
    // was not carried over would be noticed there.
    fs::permissions(old, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto result = run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(dir.read("report.out").starts_with(c.starts_with)) << dir.read("report.out");
    EXPECT_EQ(mode_of(old), 0640u);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"report.out"});

    // With the old file gone there is no mode to keep. The second run must give 0666 less the
    // umask bits, which is 0644 for 022.
    fs::remove(old);
    result = run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(dir.read("report.out").starts_with(c.starts_with));
    EXPECT_EQ(mode_of(old), 0666u & ~current_umask());
  }
}

TEST_F(ReportFile, IncompleteReportStillReplacesTheOldFile) {
  // The full query names customer 2, so the subscriptions of customer 1 are still served and the
  // report has one row to write.
  server.set_reply("/api/v1/subscriptions/?OrganizationId=7&Page=1&PageSize=100&CustomerTenantId=2",
                   {.status = 500, .body = "boom"});
  for (const std::string format : {"csv", "ods"}) {
    SCOPED_TRACE(format);
    dir.write("report.out", k_old_report);
    const auto result = run({"--format", format, "--out", "report.out", "export", "licenses"});
    // The status is 1 as for a failed run, but here the file is replaced: the rows that could be
    // read are kept, and the error tells that some are missing.
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.ends_with("❌ Incomplete report: 1 customer(s) could not be read\n")) << result.err;
    const std::string written = dir.read("report.out");
    if (format == "csv") {
      EXPECT_EQ(written,
                "Customer,CustomerID,Domain,SubID,Product,Seats,Status,Trial,Billing,EndDate,AutoRenew\n"
                "Contoso,1,contoso.com,11,Microsoft 365 E3,0,unknown,false,—,—,false\n");
    } else {
      EXPECT_TRUE(is_ods(written));
    }
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"report.out"});
  }
}

// A file name as long as a directory entry allows still gets a temporary
// file beside it, in every format, new or replacing an old one.
TEST_F(ReportFile, LongestFileNamesAreWritten) {
  // 255 bytes is the usual limit for one directory entry. For ".csv" the name is 251 letters plus
  // 4, so a temporary name formed by adding to it would be too long to create.
  for (const std::string ending : {".csv", ".ods"}) {
    SCOPED_TRACE(ending);
    const std::string name = std::string(255 - ending.size(), 'r') + ending;
    for (const bool existing : {false, true}) {
      // The first round finds no file. The second overwrites the first round's report with the old
      // text, so that a replacement can be told from a run that wrote nothing.
      if (existing) dir.write(name, k_old_report);
      const auto result = run({"--out", name, "export", "licenses"});
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_NE(dir.read(name), k_old_report);
      EXPECT_EQ(listing(dir.path()), std::vector<std::string>{name});
    }
    // Clears the way for the next ending, whose listing must hold a single name.
    fs::remove(dir.path() / name);
  }
}

// Renaming a finished file onto the link itself would turn the link into a regular file. The
// replacement has to happen at the link's target, and neither directory may keep a temporary file.
TEST_F(ReportFile, SymbolicLinkKeepsPointingAtTheReplacedFile) {
  dir.write("real/target.csv", k_old_report);
  fs::create_symlink("real/target.csv", dir.path() / "report.csv");
  const auto result = run({"--out", "report.csv", "customers", "list"});
  EXPECT_EQ(result.status, 0) << result.err;
  // An assertion that stops the test, because read_symlink throws when the path is not a link.
  ASSERT_TRUE(fs::is_symlink(dir.path() / "report.csv"));
  EXPECT_EQ(fs::read_symlink(dir.path() / "report.csv"), "real/target.csv");
  EXPECT_EQ(dir.read("real/target.csv"), k_customers_csv);
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"real", "report.csv"}));
  EXPECT_EQ(listing(dir.path() / "real"), std::vector<std::string>{"target.csv"});
}

// Replacing a pipe or a device by rename would leave a regular file in its place, so the report
// must go into the existing object.
TEST_F(ReportFile, TargetsThatAreNoRegularFileAreWrittenStraight) {
  const fs::path fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string format : {"csv", "ods"}) {
    SCOPED_TRACE(format);
    std::string received;
    // Opening a FIFO for writing blocks until a reader opens it, and the other way round, so the
    // reader needs a thread of its own while the run writes.
    std::thread reader([&] {
      const int fd = ::open(fifo.c_str(), O_RDONLY);
      char buffer[4096];
      // read returns 0 once the last writer has closed the pipe, which ends the loop with the
      // whole report collected.
      for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        received.append(buffer, static_cast<size_t>(got));
      }
      ::close(fd);
    });
    const auto result = run({"--format", format, "--out", "pipe", "export", "licenses"});
    // Lets the reader go even when the run never opened the FIFO.
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    // The join orders the reader's appends before the checks of received. If the reader has
    // already left, the non-blocking open above fails at once instead of hanging, and close merely
    // rejects the -1.
    reader.join();
    EXPECT_EQ(result.status, 0) << result.err;
    if (format == "csv") {
      EXPECT_TRUE(received.ends_with("\"Fabrikam, Inc.\",2,,21,Microsoft 365 E3,0,unknown,false,—,—,false\n"))
          << received;
    } else {
      EXPECT_TRUE(is_ods(received));
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"pipe"});
  }

  // The skip returns here, after the pipe checks have run; a failure recorded by them still fails
  // the test.
  if (::geteuid() != 0) GTEST_SKIP() << "only root could replace /dev/null";
  const auto result = run({"--format", "ods", "--out", "/dev/null", "export", "licenses"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"pipe"});
}

// A name for one of the process's own descriptors reaches the descriptor as
// the shell opened it: written at its offset, appending where it appends,
// and nothing before that offset is emptied or replaced.
TEST_F(ReportFile, OwnDescriptorsAreWrittenAsTheyStand) {
  // The rows are expected in customer order, and the same text is compared at each --jobs value,
  // so fetching in parallel must not change the order.
  const std::string licenses =
      "Customer,CustomerID,Domain,SubID,Product,Seats,Status,Trial,Billing,EndDate,AutoRenew\n"
      "Contoso,1,contoso.com,11,Microsoft 365 E3,0,unknown,false,—,—,false\n"
      "\"Fabrikam, Inc.\",2,,21,Microsoft 365 E3,0,unknown,false,—,—,false\n";
  // flags decides where a write lands: with O_APPEND at the end of the file, with 0 at the
  // descriptor's current offset.
  struct Case {
    std::string name;
    int flags;         // of the descriptor, besides O_WRONLY
    std::string form;  // "{fd}" for its number
    std::string format;
  };
  const std::vector<Case> cases = {
      {"appending, /dev/fd", O_APPEND, "/dev/fd/{fd}", "csv"},
      {"appending, /proc/self/fd", O_APPEND, "/proc/self/fd/{fd}", "csv"},
      {"at its offset, /dev/fd", 0, "/dev/fd/{fd}", "csv"},
      {"a spreadsheet appended", O_APPEND, "/dev/fd/{fd}", "ods"},
  };
  for (const Case& c : cases) {
    for (const std::string jobs : {"1", "8", "auto"}) {
      SCOPED_TRACE(c.name + " at --jobs " + jobs);
      const fs::path log = dir.write("log.txt", "");
      // Without O_APPEND, the offset is what protects the earlier output. On Linux, opening
      // /dev/fd/N for a regular file gives a new offset of 0, and writing there would overwrite
      // the old text.
      const int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC | c.flags);
      ASSERT_GE(fd, 0);
      // The shell's earlier output through the same descriptor.
      ASSERT_EQ(::write(fd, k_old_report, std::strlen(k_old_report)),
                static_cast<ssize_t>(std::strlen(k_old_report)));
      std::string out = c.form;
      // Replaces the four characters of "{fd}" with the number: for descriptor 5, "/dev/fd/{fd}"
      // becomes "/dev/fd/5".
      out.replace(out.find("{fd}"), 4, std::to_string(fd));
      const auto result = run({"--jobs", jobs, "--format", c.format, "--out", out, "export", "licenses"});
      // The run's writes moved the descriptor on; one more lands after them.
      ASSERT_EQ(::write(fd, "after\n", 6), 6);
      ::close(fd);
      EXPECT_EQ(result.status, 0) << result.err;
      const std::string written = dir.read("log.txt");
      ASSERT_TRUE(written.starts_with(k_old_report)) << written;
      ASSERT_TRUE(written.ends_with("after\n")) << written;
      // Cuts out what the run wrote between the old text and the 6 bytes of "after\n". The two
      // assertions above guarantee both ends, and they cannot overlap, so the length does not wrap
      // below zero.
      const std::string report =
          written.substr(std::strlen(k_old_report), written.size() - std::strlen(k_old_report) - 6);
      if (c.format == "csv") {
        EXPECT_EQ(report, licenses);
      } else {
        EXPECT_TRUE(is_ods(report));
      }
      EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"log.txt"});
    }
  }
}

// Opening the file anew by its path could succeed, so the run has to notice that this descriptor
// does not allow writing, and do so before it sends a request.
TEST_F(ReportFile, ReadOnlyDescriptorFailsBeforeAnyRequest) {
  const fs::path log = dir.write("log.txt", k_old_report);
  const int fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string out = "/dev/fd/" + std::to_string(fd);
  const auto result = run({"--out", out, "customers", "list"});
  ::close(fd);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, banner() + "  📄 Writing output to: " + out + "\n❌ Cannot create " + out +
                            ": Bad file descriptor\n");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(dir.read("log.txt"), k_old_report);
}

TEST_F(ReportFile, UnwritablePathFailsBeforeAnyPromptOrRequest) {
  dir.write("file", "x");
  fs::create_directories(dir.path() / "locked");
  // Without the owner's write bit no file can be created in the directory, while it can still be
  // listed for the check at the end.
  fs::permissions(dir.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    std::string out;
    std::string reason;
  };
  // Each path fails for a different reason: a parent that does not exist, a parent that is a
  // regular file, and a target that is itself a directory.
  std::vector<Case> cases = {
      {"missing/report.csv", "No such file or directory"},
      {"file/report.csv", "Not a directory"},
      {"locked", "Is a directory"},
  };
  // Root is not held back by permission bits, so this case would succeed there.
  if (::geteuid() != 0) cases.push_back({"locked/report.csv", "Permission denied"});
  for (const auto& c : cases) {
    // The empty environment holds no credentials, so a run that got past the output check would
    // have to ask for them. The exact match of standard error shows that it did not.
    const auto result = run({"--out", c.out, "export", "licenses"}, {});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, banner() + "  📄 Writing output to: " + c.out + "\n❌ Cannot create " + c.out + ": " +
                              c.reason + "\n");
  }
  EXPECT_TRUE(server.requests().empty());
  // None of the refused paths may leave anything behind, not even the missing parent directory.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"file", "locked"}));
  EXPECT_TRUE(fs::is_empty(dir.path() / "locked"));
}

// A clock that throws std::bad_alloc makes memory run out partway through a report. The run must
// turn the exception into status 1 and an error line, and drop the part already written.
TEST_F(ReportFile, OutOfMemoryEndsThroughTheErrorExit) {
  dir.write("report.txt", k_old_report);
  // The tree's first lines are written before it reads the clock.
  auto result =
      run_tarvik(Invocation{.args = {"--out", "report.txt", "tree", "--depth", "subscriptions"},
                            .env = credentials_env(),
                            .cwd = dir.path(),
                            .now = []() -> std::chrono::system_clock::time_point { throw std::bad_alloc(); },
                            .api_base = server.base_url()});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.ends_with("\n❌ Out of memory\n")) << result.err;
  EXPECT_EQ(dir.read("report.txt"), k_old_report);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"report.txt"});
}

TEST(ReportOutput, ClosedStandardOutputIsAFailure) {
  // No credentials are passed, yet the error follows the banner directly: the closed output is
  // reported before anything is asked for.
  const auto result = testing::run_binary({"customers", "list"}, {}, "", /*close_stdout=*/true);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, banner() + "❌ Cannot write the report to standard output\n");
}

// `tarvik --out /dev/stdout ... >> log.txt`: the process's standard output
// appends to a file with earlier content, which stays.
TEST(ReportOutput, StandardOutputNamedAsAFileIsAppendedTo) {
  const TempDir dir;
  const fs::path log = dir.write("log.txt", k_old_report);
  const fs::path err = dir.path() / "err.txt";
  posix_spawn_file_actions_t actions;
  // The child carries out these actions in the order they are added. Descriptor 1 is opened with
  // O_APPEND and without O_TRUNC, as the shell does for >>, so the earlier content stays.
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_APPEND, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&actions, dir.path().c_str());
  std::vector<std::string> words = {TARVIK_BINARY, "--out", "/dev/stdout", "completion", "bash"};
  std::vector<char*> argv;
  // The pointers lead into the strings of words, which must therefore stay unchanged until the
  // spawn. A null pointer has to end the array.
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, TARVIK_BINARY, &actions, nullptr, argv.data(), envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << dir.read("err.txt");
  // A second run with its output captured supplies the expected script. It must not be empty, or
  // the comparison below would pass with nothing appended.
  const std::string script = testing::run_binary({"completion", "bash"}).out;
  ASSERT_FALSE(script.empty());
  EXPECT_EQ(dir.read("log.txt"), k_old_report + script);
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"err.txt", "log.txt"}));
}

// A report into a pipe whose reader is gone (`tarvik ... | head` once head
// has quit) ends the run by SIGPIPE, as any Unix tool, with no ❌ line. The
// child runs on real descriptors, forked before the fake server starts its
// threads (see InterruptedRun below); it learns the server's address
// through a pipe.
TEST(ReportOutput, ClosedPipeEndsTheRunBySigpipe) {
  const std::vector<std::vector<std::string>> commands = {
      {"--format", "csv", "customers", "list"},
      {"export", "licenses"},
  };
  for (const auto& command : commands) {
    for (const std::string jobs : {"1", "8", "auto"}) {
      SCOPED_TRACE(::testing::PrintToString(command) + " at --jobs " + jobs);
      const TempDir dir;
      // channel carries the server's address to the child; report becomes the child's standard
      // output.
      int channel[2];
      int report[2];
      ASSERT_EQ(::pipe(channel), 0);
      ASSERT_EQ(::pipe(report), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      // The child closes its own copy of the channel's write end, or its read loop would never see
      // the end. It also closes its copy of the report's read end, since a pipe with any reader
      // left raises no SIGPIPE, and restores that signal's default action.
      if (child == 0) {
        ::close(channel[1]);
        ::close(report[0]);
        ::dup2(report[1], STDOUT_FILENO);
        ::close(report[1]);
        ::signal(SIGPIPE, SIG_DFL);
        std::string api_base;
        char buffer[256];
        for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;)
          api_base.append(buffer, static_cast<std::size_t>(got));
        // An empty address means the parent closed the channel without sending one. Status 3 sets
        // this apart from a run that failed.
        if (api_base.empty()) ::_exit(3);
        std::istringstream in;
        // A file outlives the child, so the parent can still read the messages after the signal
        // has ended it.
        std::ofstream err(dir.path() / "err.txt");
        std::vector<std::string> args = {"tarvik", "--jobs", jobs};
        args.insert(args.end(), command.begin(), command.end());
        RunContext context{.args = args,
                           .env = credentials_env(),
                           .cwd = dir.path(),
                           .in = in,
                           .out = std::cout,
                           .err = err,
                           .now = testing::fixed_clock(testing::test_now()),
                           .http = {},
                           .api_base = api_base};
        const int status = tarvik::run(context);
        // _exit flushes no C++ streams, so buffered output has to be pushed out here. It is used
        // because a normal exit would run the cleanup of the test process copied by fork.
        std::cout.flush();
        err.flush();
        ::_exit(status);
      }
      ::close(channel[0]);
      // The reader quits before the report comes.
      ::close(report[0]);
      ::close(report[1]);
      testing::FakeServer server;
      serve_two_customers(server);
      const std::string api_base = server.base_url();
      // A failure here does not stop the test, so the channel is still closed and the child still
      // waited for.
      EXPECT_EQ(::write(channel[1], api_base.data(), api_base.size()), static_cast<ssize_t>(api_base.size()));
      ::close(channel[1]);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status) << "\n"
                                       << dir.read("err.txt");
      EXPECT_EQ(WTERMSIG(status), SIGPIPE);
      const std::string err = dir.read("err.txt");
      // The connection message proves that the run got as far as talking to the server, so the
      // signal did not come from an earlier write.
      EXPECT_NE(err.find("  ✅ Connected to Cloud-iQ API\n"), std::string::npos) << err;
      EXPECT_EQ(err.find("❌"), std::string::npos) << err;
    }
  }
}

// A terminating signal while the report is being written: the temporary
// file goes, the old report stays, and the process ends by the signal.
// The child is forked before the fake server starts its threads (after a
// fork only the forking thread goes on, and a lock another thread held
// stays taken); it learns the server's address through a pipe.
TEST(InterruptedRun, RemovesItsTemporaryFile) {
  const TempDir dir;
  dir.write("report.csv", k_old_report);
  // Closing the write end marks the end of the address, so it needs no length or terminator.
  int channel[2];
  ASSERT_EQ(::pipe(channel), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(channel[1]);
    std::string api_base;
    char buffer[256];
    for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;)
      api_base.append(buffer, static_cast<std::size_t>(got));
    if (api_base.empty()) ::_exit(3);
    // Installed in the child after the fork, so the test process keeps its own signal handling.
    install_signal_handler();
    std::istringstream in;
    std::ostringstream out;
    std::ostringstream err;
    RunContext context{.args = {"tarvik", "--out", "report.csv", "customers", "show", "1"},
                       .env = credentials_env(),
                       .cwd = dir.path(),
                       .in = in,
                       .out = out,
                       .err = err,
                       .now = testing::fixed_clock(testing::test_now()),
                       .http = {},
                       .api_base = api_base};
    ::_exit(tarvik::run(context));
  }
  ::close(channel[0]);
  testing::FakeServer server;
  serve_two_customers(server);
  // The customer's details are written; its subscriptions keep the run waiting.
  server.set_reply("/api/v1/subscriptions/", {.body = "[]", .delay = std::chrono::seconds(30)});
  const std::string api_base = server.base_url();
  const bool told =
      ::write(channel[1], api_base.data(), api_base.size()) == static_cast<ssize_t>(api_base.size());
  ::close(channel[1]);

  // Polls for a second name beside report.csv, which is the temporary file. The deadline keeps a
  // run that never creates one from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (told && listing(dir.path()).size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // SIGTERM is sent only while the temporary file is there, the state under test. Otherwise
  // SIGKILL makes sure that the wait below returns.
  const bool writing = listing(dir.path()).size() == 2;
  ::kill(child, writing ? SIGTERM : SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checked after the child has been waited for, so a failure leaves no process behind.
  ASSERT_TRUE(writing) << "no temporary file showed up";
  ASSERT_TRUE(WIFSIGNALED(status));
  // The wait status must name SIGTERM itself: cleaning up and then exiting with a number would
  // hide from the caller that the run was interrupted.
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(dir.read("report.csv"), k_old_report);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"report.csv"});
}

// The signals a write of the run raises itself end it as a terminating
// signal does: standard error's reader gone (`tarvik --out r.csv ... 2>&1 |
// head`) raises SIGPIPE, a write past the file-size limit SIGXFSZ. The
// expiring report writes its file first and then warns about the
// subscriptions without an end date, so the warning meets the closed pipe
// while the temporary file is there. Children are forked before the fake
// server starts (see InterruptedRun above).
TEST(InterruptedRun, SignalsOfAFailedWriteRemoveTheTemporaryFile) {
  const std::vector<std::string> report = {"--out", "report.csv", "subscriptions", "expiring"};
  // End dates that cannot be read, which the report warns about after it.
  const auto serve = [](testing::FakeServer& server) {
    serve_two_customers(server);
    Subscription subscription;
    subscription.id = 11;
    subscription.name = "Microsoft 365 E3";
    subscription.end_date = "31.12.2025";
    server.service().set_subscriptions(1, {subscription});
    subscription.id = 21;
    server.service().set_subscriptions(2, {subscription});
  };
  {
    // What the pipe case relies on: after the customer listing begins,
    // standard error gets nothing but the warning.
    testing::FakeServer server;
    serve(server);
    const TempDir dir;
    std::vector<std::string> args = {"--jobs", "8"};
    args.insert(args.end(), report.begin(), report.end());
    const auto result = run_tarvik(
        Invocation{.args = args, .env = credentials_env(), .cwd = dir.path(), .api_base = server.base_url()});
    // The warning alone does not make the run fail. If this run does not behave as expected, the
    // signal cases below prove nothing, so the test stops.
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(
        result.err.ends_with("  Fetching all customers...\n"
                             "  ⚠ 2 subscription(s) have an end date that cannot be read: "
                             "Contoso — Microsoft 365 E3 (sub 11); "
                             "Fabrikam, Inc. — Microsoft 365 E3 (sub 21)\n"))
        << result.err;
  }
  for (const int signal_number : {SIGPIPE, SIGXFSZ}) {
    for (const std::string jobs : {"1", "8"}) {
      SCOPED_TRACE(std::string(strsignal(signal_number)) + " at --jobs " + jobs);
      const TempDir dir;
      dir.write("report.csv", k_old_report);
      int channel[2];
      // Carries the child's standard error in the SIGPIPE case. In the SIGXFSZ case the child
      // closes its end unused, and the parent reads the end of the pipe.
      int err_pipe[2];
      ASSERT_EQ(::pipe(channel), 0);
      ASSERT_EQ(::pipe(err_pipe), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(channel[1]);
        ::close(err_pipe[0]);
        std::string api_base;
        char buffer[256];
        for (ssize_t got; (got = ::read(channel[0], buffer, sizeof buffer)) > 0;)
          api_base.append(buffer, static_cast<std::size_t>(got));
        if (api_base.empty()) ::_exit(3);
        // The test process ignores SIGPIPE; a run from a shell does not.
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGXFSZ, SIG_DFL);
        install_signal_handler();
        // In the SIGXFSZ case messages stay in memory, so that the report file is what meets the
        // size limit.
        std::ostringstream captured;
        std::ostream* err = &captured;
        if (signal_number == SIGPIPE) {
          ::dup2(err_pipe[1], STDERR_FILENO);
          // std::cerr flushes after each output, so the parent sees the progress line as soon as
          // it is written, and the warning meets the closed pipe at once.
          err = &std::cerr;
        } else {
          // The limit applies to the child alone, so the parent's files are not affected.
          const rlimit small{1, 1};  // the report is larger than a byte
          ::setrlimit(RLIMIT_FSIZE, &small);
        }
        ::close(err_pipe[1]);
        std::istringstream in;
        std::ostringstream out;
        std::vector<std::string> args = {"tarvik", "--jobs", jobs};
        args.insert(args.end(), report.begin(), report.end());
        RunContext context{.args = args,
                           .env = credentials_env(),
                           .cwd = dir.path(),
                           .in = in,
                           .out = out,
                           .err = *err,
                           .now = testing::fixed_clock(testing::test_now()),
                           .http = {},
                           .api_base = api_base};
        ::_exit(tarvik::run(context));
      }
      ::close(channel[0]);
      ::close(err_pipe[1]);
      testing::FakeServer server;
      serve(server);
      // Time for the reader below to go before the report is written.
      server.set_delay("/api/v1/customertenants/", std::chrono::milliseconds(500));
      const std::string api_base = server.base_url();
      const bool told =
          ::write(channel[1], api_base.data(), api_base.size()) == static_cast<ssize_t>(api_base.size());
      ::close(channel[1]);
      // Standard error's reader goes once the customers are being listed.
      std::string err;
      char buffer[4096];
      // One read may return part of a line or several lines, so the text is gathered and searched
      // as a whole.
      while (told && err.find("  Fetching all customers...\n") == std::string::npos) {
        const ssize_t got = ::read(err_pipe[0], buffer, sizeof buffer);
        // Zero means that no writer is left: the child has ended, or it never used the pipe.
        // Either way there is nothing more to wait for.
        if (got <= 0) break;
        err.append(buffer, static_cast<std::size_t>(got));
      }
      ::close(err_pipe[0]);
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status) << "\n" << err;
      // The child must die by the very signal its write raised, after its handler has removed the
      // temporary file.
      EXPECT_EQ(WTERMSIG(status), signal_number);
      EXPECT_EQ(dir.read("report.csv"), k_old_report);
      EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"report.csv"});
    }
  }
}

}  // namespace
}  // namespace tarvik
