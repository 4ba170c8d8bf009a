#include "main/dotenv.hpp"

#include <gtest/gtest.h>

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
  load_dotenv(dir.path() / "a/b/c", env);
  EXPECT_EQ(env, (Environment{{"FROM", "a"}})) << "only the nearest file is read";

  TempDir garbage;
  garbage.write(".env", std::string("\0\xff\xfe=\n", 5));
  Environment none;
  load_dotenv(garbage.path() / "missing/dir", none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace tarvik
