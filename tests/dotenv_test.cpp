#include "main/dotenv.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "harness.hpp"

namespace tarvik {
namespace {

using testing::TempDir;

TEST(Dotenv, Syntax) {
  Environment env{{"SET", "from process"}};
  apply_dotenv(
      "# comment\n"
      "PLAIN=value\n"
      "export EXPORTED=yes\n"
      "SPACED = padded value   # trailing comment\n"
      "HASH=a#b\n"
      "SINGLE='keeps \\n and # as typed'\n"
      "DOUBLE=\"line\\nbreak \\\"quoted\\\"\"  # comment\n"
      "EMPTY=\n"
      "CRLF=windows\r\n"
      "SET=from file\n"
      "not a pair\n"
      "1BAD=x\n"
      "UNTERMINATED='oops\n"
      "AFTER_QUOTE='x' y\n",
      env);
  const Environment expected{{"SET", "from process"},
                             {"PLAIN", "value"},
                             {"EXPORTED", "yes"},
                             {"SPACED", "padded value"},
                             {"HASH", "a#b"},
                             {"SINGLE", "keeps \\n and # as typed"},
                             {"DOUBLE", "line\nbreak \"quoted\""},
                             {"EMPTY", ""},
                             {"CRLF", "windows"}};
  EXPECT_EQ(env, expected);
}

TEST(Dotenv, NearestFileFromWorkingDirectoryUpwards) {
  TempDir dir;
  dir.write(".env", "FROM=root\nONLY_ROOT=1\n");
  dir.write("a/.env", "FROM=a\n");
  std::filesystem::create_directories(dir.path() / "a/b/c");

  Environment env;
  std::ostringstream warnings;
  load_dotenv(dir.path() / "a/b/c", env, ::geteuid(), warnings);
  EXPECT_EQ(env, (Environment{{"FROM", "a"}})) << "only the nearest file is read";

  TempDir garbage;
  garbage.write(".env", std::string("\0\xff\xfe=\n", 5));
  Environment none;
  load_dotenv(garbage.path() / "missing/dir", none, ::geteuid(), warnings);
  EXPECT_EQ(warnings.str(), "");
  EXPECT_TRUE(none.empty());
}

TEST(Dotenv, ByteOrderMarkKeepsTheFirstKey) {
  TempDir dir;
  dir.write(".env",
            "\xEF\xBB\xBF"
            "CRAYON_CLIENT_ID=first\r\nCRAYON_USERNAME=second\r\n");
  Environment env;
  std::ostringstream warnings;
  load_dotenv(dir.path(), env, ::geteuid(), warnings);
  EXPECT_EQ(env, (Environment{{"CRAYON_CLIENT_ID", "first"}, {"CRAYON_USERNAME", "second"}}));
  EXPECT_EQ(warnings.str(), "");
}

TEST(Dotenv, UnsafeFileIsIgnoredAndTheSearchGoesOnUpwards) {
  const uid_t me = ::geteuid();
  // As root, hand the file to someone else; otherwise claim to be someone else.
  const auto other_owner = [me](const std::filesystem::path& file) {
    if (me == 0) {
      EXPECT_EQ(::chown(file.c_str(), 4242, static_cast<gid_t>(-1)), 0);
    }
    return me == 0 ? me : me + 1;
  };
  const auto world_writable = [me](const std::filesystem::path& file) {
    std::filesystem::permissions(file, std::filesystem::perms::others_write,
                                 std::filesystem::perm_options::add);
    return me;
  };
  // Root's file for another user; without root, one's own file.
  const auto roots_file = [me](const std::filesystem::path&) { return me == 0 ? 4242 : me; };
  const std::string line = "FROM=inner\n";
  const std::string padding(1024 * 1024 - line.size(), '#');
  struct Case {
    std::string name;
    std::string text;
    std::function<uid_t(const std::filesystem::path&)> prepare;  // returns the user of the run
    std::string reason;                                          // empty: the file is used
  };
  const std::vector<Case> cases = {
      {"another user's", line, other_owner, "owned by another user"},
      {"root's, for another user", line, roots_file, ""},
      {"world-writable", line, world_writable, "writable by every user"},
      {"1 MiB", line + padding, [me](const auto&) { return me; }, ""},
      {"1 MiB and a byte", line + padding + "#", [me](const auto&) { return me; }, "larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write(".env", "FROM=outer\n");
    const auto inner = dir.write("sub/.env", c.text);
    const uid_t user = c.prepare(inner);
    Environment env;
    std::ostringstream warnings;
    load_dotenv(dir.path() / "sub", env, user, warnings);
    if (c.reason.empty()) {
      EXPECT_EQ(env, (Environment{{"FROM", "inner"}}));
      EXPECT_EQ(warnings.str(), "");
    } else {
      EXPECT_EQ(env, (Environment{{"FROM", "outer"}}));
      EXPECT_EQ(warnings.str(), "  ⚠ Ignored " + inner.string() + ": " + c.reason + "\n");
    }
  }
}

}  // namespace
}  // namespace tarvik
