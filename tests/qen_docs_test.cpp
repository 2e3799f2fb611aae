// What the tool's three descriptions say agrees with itself and with the tool: the README's
// command table, qen(1) and "qen --help" list the same commands, each with the same options,
// and the same common options; "qen help" is listed and works; help texts keep their lines
// filled; each help's usage lines name the options of its line in the overview; and the bash and
// zsh completion offer what the help lists.
#include <errno.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/qen_run.h"
#include "support/temp_dir.h"

namespace {

using qen_test::Outcome;
using qen_test::Qen;
using qen_test::ReadFile;
using qen_test::RunOptions;
using qen_test::Strings;
using Options = std::set<std::string>;
// Each command, by name, with the options its synopsis shows.
using Listing = std::map<std::string, Options>;

// The source tree, where the build defines it (a run on a device has none beside it).
#ifndef QEN_SOURCE_DIR
#define QEN_SOURCE_DIR ""
#endif

std::string SourceFile(const std::string& rest) { return std::string(QEN_SOURCE_DIR) + "/" + rest; }

#define QEN_REQUIRE_SOURCE_TREE()                                                   \
  do {                                                                              \
    if (access(SourceFile("README.md").c_str(), R_OK) != 0)                         \
      GTEST_SKIP() << "the source tree is not readable here: '" QEN_SOURCE_DIR "'"; \
  } while (0)

Strings SplitLines(const std::string& text) {
  Strings lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The options spelt in `word`: "--dry-run" as it is, "-rf" as -r and -f.
void AddSpellings(const std::string& word, Options* options) {
  if (word.size() < 2 || word[0] != '-') return;
  if (word[1] == '-' || word.size() == 2) {
    options->insert(word);
    return;
  }
  for (size_t i = 1; i < word.size(); ++i) options->insert(std::string("-") + word[i]);
}

// A synopsis ("rm [-rf] [--dry-run] PATH...") as its command's name and options: what stands in
// brackets and begins with '-', each spelling of it ("[-0|--null]").
std::pair<std::string, Options> Synopsis(const std::string& text) {
  std::string name = text.substr(0, text.find(' '));
  Options options;
  for (size_t open = text.find('['); open != std::string::npos; open = text.find('[', open + 1)) {
    size_t close = text.find(']', open);
    if (close == std::string::npos) break;
    std::string inside = text.substr(open + 1, close - open - 1);
    if (inside.empty() || inside[0] != '-') continue;
    std::replace(inside.begin(), inside.end(), '|', ' ');
    std::istringstream words(inside);
    for (std::string w; words >> w;) AddSpellings(w, &options);
  }
  return {name, options};
}

// roff as text: font changes dropped, "\-" as "-", quotes and the macro name gone.
std::string Unroff(std::string line) {
  for (const char* macro : {".BR ", ".B ", ".IR ", ".I "}) {
    if (StartsWith(line, macro)) line = line.substr(strlen(macro));
  }
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'f') {
      i += 2;  // \fB, \fR, \fI, \fP
    } else if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '-') {
      out += '-';
      ++i;
    } else if (line[i] != '"') {
      out += line[i];
    }
  }
  return out;
}

// The words at the start of an option's entry ("-v, --verbose", "-v , --verbose").
Options LeadingOptions(const std::string& text) {
  Options options;
  std::string spaced = text;
  std::replace(spaced.begin(), spaced.end(), ',', ' ');
  std::istringstream words(spaced);
  for (std::string w; words >> w && w[0] == '-';) options.insert(w);
  return options;
}

// What the three describe: the commands with their options, and the common options.
struct Description {
  Listing commands;
  Options common;
};

Description FromHelp(const std::string& overview) {
  Description d;
  bool in_commands = false;
  bool in_common = false;
  for (const std::string& line : SplitLines(overview)) {
    if (line == "Commands:") {
      in_commands = true;
    } else if (StartsWith(line, "Common options")) {
      in_common = true;
    } else if (line.empty()) {
      in_commands = false;
    } else if (in_commands && StartsWith(line, "  ")) {
      std::string synopsis = line.substr(2, line.find("  ", 2) - 2);
      d.commands.insert(Synopsis(synopsis));
    } else if (in_common && StartsWith(line, "  -")) {
      Options o = LeadingOptions(line.substr(2, line.find("  ", 2) - 2));
      d.common.insert(o.begin(), o.end());
    } else if (in_common && !StartsWith(line, " ")) {
      in_common = false;
    }
  }
  return d;
}

Description FromReadme(const std::string& readme) {
  Description d;
  enum { kNone, kCommands, kCommon } table = kNone;
  for (const std::string& line : SplitLines(readme)) {
    if (StartsWith(line, "| Command | Library call |")) {
      table = kCommands;
    } else if (StartsWith(line, "| Option | Does |")) {
      table = kCommon;
    } else if (!StartsWith(line, "|")) {
      table = kNone;
    } else if (StartsWith(line, "|---")) {
      continue;
    } else if (table != kNone) {
      // The first cell's code spans: "`qen rm [-rf] PATH...`", "`-v`, `--verbose`".
      std::string cell = line.substr(1, line.find(" |", 1) - 1);
      std::string code;
      for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at + 1)) {
        size_t end = cell.find('`', at + 1);
        if (end == std::string::npos) break;
        code += (code.empty() ? "" : " ") + cell.substr(at + 1, end - at - 1);
        at = end;
      }
      if (table == kCommands && StartsWith(code, "qen "))
        d.commands.insert(Synopsis(code.substr(4)));
      if (table == kCommon) {
        Options o = LeadingOptions(code);
        d.common.insert(o.begin(), o.end());
      }
    }
  }
  return d;
}

Description FromManPage(const std::string& page) {
  Description d;
  std::string section;
  bool after_tp = false;
  for (const std::string& line : SplitLines(page)) {
    if (StartsWith(line, ".SH ")) {
      section = line.substr(4);
      after_tp = false;
    } else if (line == ".TP") {
      after_tp = true;
    } else if (after_tp) {
      after_tp = false;
      const std::string text = Unroff(line);
      if (section == "COMMANDS") d.commands.insert(Synopsis(text));
      if (section == "OPTIONS") {
        Options o = LeadingOptions(text);
        d.common.insert(o.begin(), o.end());
      }
    }
  }
  return d;
}

// What `a` lists and `b` does not, one line for each.
std::string OnlyIn(const char* a_name, const Description& a, const char* b_name,
                   const Description& b) {
  std::string said;
  for (const auto& command : a.commands) {
    auto other = b.commands.find(command.first);
    if (other == b.commands.end()) {
      said += std::string(a_name) + " lists the command " + command.first + ", " + b_name +
              " does not\n";
      continue;
    }
    for (const std::string& option : command.second) {
      if (other->second.count(option) == 0) {
        said += std::string(a_name) + " gives " + command.first + " the option " + option + ", " +
                b_name + " does not\n";
      }
    }
  }
  for (const std::string& option : a.common) {
    if (b.common.count(option) == 0) {
      said += std::string(a_name) + " lists the common option " + option + ", " + b_name +
              " does not\n";
    }
  }
  return said;
}

TEST(QenDocs, ReadmeManPageAndHelpListTheSameCommandsAndOptions) {
  QEN_REQUIRE_TOOL();
  QEN_REQUIRE_SOURCE_TREE();
  Outcome help = Qen({"--help"});
  ASSERT_EQ(0, help.status);
  const std::string readme_text = ReadFile(SourceFile("README.md"));
  const std::string page_text = ReadFile(SourceFile("tools/qen/qen.1"));
  ASSERT_NE("<missing>", readme_text);
  ASSERT_NE("<missing>", page_text);
  const std::pair<const char*, Description> sides[] = {
      {"qen --help", FromHelp(help.out)},
      {"the README", FromReadme(readme_text)},
      {"qen(1)", FromManPage(page_text)},
  };
  for (const auto& side : sides) {
    // Each side is read at all: its table, its list, its sections.
    EXPECT_GE(side.second.commands.size(), 10u) << side.first;
    EXPECT_TRUE(side.second.commands.count("rm") == 1 &&
                side.second.commands.at("rm").count("-f") == 1)
        << side.first << " was not read as it should be";
    EXPECT_GE(side.second.common.size(), 6u) << side.first;
  }
  std::string differences;
  for (const auto& a : sides) {
    for (const auto& b : sides) {
      if (&a != &b) differences += OnlyIn(a.first, a.second, b.first, b.second);
    }
  }
  EXPECT_EQ("", differences);
}

// The check itself finds what is on one side only.
TEST(QenDocs, TheComparisonNamesWhatIsOnOneSideOnly) {
  Description a = FromHelp(
      "Commands:\n  rm [-rf] [--dry-run] PATH...  remove\n  ls [-0|--null] [DIR...]  list\n"
      "  demo                    a tour\n\nCommon options (before COMMAND):\n"
      "  -v, --verbose  one line\n                 -x continued\n  --log          lines\n");
  Description b = FromManPage(
      ".SH COMMANDS\n.TP\n\\fBrm\\fR [\\fB\\-r\\fR] [\\fB\\-f\\fR] \\fIPATH\\fR...\ntext\n.TP\n"
      "\\fBls\\fR [\\fB\\-0\\fR] [\\fIDIR\\fR...]\n.SH OPTIONS\n.TP\n.BR \\-v \", \" "
      "\\-\\-verbose\n");
  EXPECT_EQ((Options{"-r", "-f", "--dry-run"}), a.commands["rm"]);
  EXPECT_EQ((Options{"-0", "--null"}), a.commands["ls"]);
  EXPECT_EQ((Options{"-v", "--verbose", "--log"}), a.common);
  EXPECT_EQ((Options{"-v", "--verbose"}), b.common);
  EXPECT_EQ(
      "help lists the command demo, man does not\n"
      "help gives ls the option --null, man does not\n"
      "help gives rm the option --dry-run, man does not\n"
      "help lists the common option --log, man does not\n",
      OnlyIn("help", a, "man", b));
  Description readme = FromReadme(
      "| Command | Library call | Prints |\n|---|---|---|\n| `qen rm [-rf] PATH...` | x | y |\n"
      "\n| Option | Does |\n|---|---|\n| `-v`, `--verbose` | z |\n");
  EXPECT_EQ((Options{"-r", "-f"}), readme.commands["rm"]);
  EXPECT_EQ((Options{"-v", "--verbose"}), readme.common);
}

// "qen --help" lists "qen help", which gives each command's help as "qen COMMAND --help" does,
// and its own with --help.
TEST(QenDocs, HelpIsListedAndWorks) {
  QEN_REQUIRE_TOOL();
  Outcome overview = Qen({"--help"});
  EXPECT_NE(std::string::npos, overview.out.find("\n  help [COMMAND]  ")) << overview.out;
  EXPECT_NE(std::string::npos, overview.out.find("qen help COMMAND")) << overview.out;
  Outcome own = Qen({"help", "--help"});
  EXPECT_EQ(0, own.status);
  EXPECT_EQ(0u, own.out.find("Usage: qen help [COMMAND]\n")) << own.out;
  EXPECT_EQ(own.out, Qen({"help", "help"}).out);
  EXPECT_EQ(overview.out, Qen({"help"}).out);
  for (const char* name : {"ls", "rm", "df", "mkdir"}) {
    Outcome by_help = Qen({"help", name});
    EXPECT_EQ(0, by_help.status);
    EXPECT_EQ(Qen({name, "--help"}).out, by_help.out) << name;
    EXPECT_NE(std::string::npos, by_help.out.find("  -v, --verbose")) << name;
  }
}

// The usage lines that begin each command's help ("Usage: qen mv [-v] [-n|-i|-b|-u] ...") name
// the options its line in "qen --help" shows, besides the common -v and -q: the two are made
// from the one row, and its usage text must not tell of an option the row does not take.
TEST(QenDocs, EachUsageNamesTheOptionsOfItsSynopsis) {
  QEN_REQUIRE_TOOL();
  const Description help = FromHelp(Qen({"--help"}).out);
  ASSERT_FALSE(help.commands.empty());
  for (const auto& [name, options] : help.commands) {
    Options usage;
    for (const std::string& line : SplitLines(Qen({"help", name}).out)) {
      for (const char* lead : {"Usage: qen ", "   or: qen "}) {
        if (!StartsWith(line, lead)) continue;
        for (const std::string& option : Synopsis(line.substr(strlen(lead))).second) {
          if (option != "-v" && option != "-q") usage.insert(option);
        }
      }
    }
    EXPECT_EQ(options, usage) << name;
  }
}

// Help texts are filled: a line that breaks in the middle of a sentence leaves no room for the
// next line's first word.
TEST(QenDocs, HelpTextsBreakNoLineEarly) {
  QEN_REQUIRE_TOOL();
  Outcome overview = Qen({"--help"});
  Strings texts = {overview.out, Qen({"help", "help"}).out};
  for (const auto& c : FromHelp(overview.out).commands)
    texts.push_back(Qen({c.first, "--help"}).out);
  constexpr size_t kWidth = 80;
  std::string early;
  for (const std::string& text : texts) {
    const Strings lines = SplitLines(text);
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      const std::string& a = lines[i];
      const std::string& b = lines[i + 1];
      // An option's entry (indented) ends where the text after it begins.
      if (a.empty() || b.empty() || a[0] == ' ' || b[0] == ' ' || StartsWith(a, "Usage: ")) {
        continue;
      }
      if (a.back() == '.' || a.back() == ':') continue;  // a sentence or a list ends there
      const std::string word = b.substr(0, b.find(' '));
      if (a.size() + 1 + word.size() <= kWidth) early += a + "\n  | " + b + "\n";
    }
  }
  EXPECT_EQ("", early) << "lines that end before their width with a sentence going on";
}

// The completion scripts start qen by its path, as a shell does: a cross build's tool runs only
// through its emulator (qen.launcher beside the tool names it), which the scripts know nothing of.
#define QEN_REQUIRE_NATIVE_TOOL()                                                         \
  do {                                                                                    \
    const std::string launcher = qen_test::ReadFile(qen_test::QenPath() + ".launcher");   \
    if (launcher != "<missing>" && launcher.find_first_not_of("\n") != std::string::npos) \
      GTEST_SKIP() << "the tool runs only through an emulator here";                      \
  } while (0)

// bash completes the commands, each command's options and the help's command, from the help
// of the qen it completes.
TEST(QenCompletion, BashOffersWhatTheHelpLists) {
  QEN_REQUIRE_TOOL();
  QEN_REQUIRE_NATIVE_TOOL();
  QEN_REQUIRE_SOURCE_TREE();
  if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "needs bash";
  qen_test::TempDir t;
  qen_test::MakeTree(t.path(), "file1=x\nfile2=y\nfolder/\n");
  const std::string script = SourceFile("tools/qen/completion/qen.bash");
  struct Case {
    std::string line;
    std::string offered;
  };
  const Case cases[] = {
      {"r", "rm"},
      {"m", "mirror mkdir mv"},
      {"-q m", "mirror mkdir mv"},
      {"h", "hash help hide"},
      {"help r", "rm"},
      {"rm --d", "--dry-run"},
      {"rm --v", "--verbose --version"},
      {"ls -", "-- --all --help --log --null --verbose --version -0 -1 -a -l -q -v"},
      {"-", "-- --help --log --verbose --version -q -v"},
      {"rm fi", "file1 file2"},
      {"ls f", "folder"},
      {"hash f", ""},
  };
  for (const Case& c : cases) {
    const std::string command =
        "source '" + script + "' && read -ra COMP_WORDS <<< \"$QEN $LINE\" && " +
        "[[ $LINE == *' ' ]] && COMP_WORDS+=(''); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && " +
        "_qen && printf '%s\\n' \"${COMPREPLY[@]}\" | sort | paste -sd ' '";
    RunOptions options;
    options.cwd = t.path();
    options.env = {"QEN=" + qen_test::QenPath(), "LINE=" + c.line, "LC_ALL=C"};
    Outcome o = qen_test::RunProgram({"/bin/bash", "-c", command}, options);
    EXPECT_EQ(0, o.status) << c.line << ": " << o.err;
    EXPECT_EQ(c.offered + "\n", o.out) << "qen " << c.line << "<TAB>";
  }
}

// Runs an interactive zsh without start-up files in a pseudo-terminal, with the completion in
// its fpath and the tool in its PATH, types `typed` and a tab, and returns what the terminal
// shows once `completed` appears there (or after a generous time when it never does).
std::string ZshCompletes(const std::string& typed, const std::string& completed) {
  const std::string dir = SourceFile("tools/qen/completion");
  const std::string qen = qen_test::QenPath();
  int master = -1;
  struct winsize ws = {};
  ws.ws_col = 120;
  ws.ws_row = 24;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return "<no pseudo-terminal>";
  if (pid == 0) {
    setenv("PATH", (qen.substr(0, qen.rfind('/')) + ":" + getenv("PATH")).c_str(), 1);
    setenv("LC_ALL", "C", 1);
    setenv("TERM", "dumb", 1);
    execlp("zsh", "zsh", "-f", "-i", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string screen;
  auto type_and_wait = [&](const std::string& text, const std::string& until) {
    if (write(master, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return;
    const size_t from = screen.size();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (screen.find(until, from) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      if (!qen_test::Drain(master, &screen, 50)) break;
    }
  };
  // "READY$((1+1))" is echoed as typed; only the shell's own output reads READY2.
  type_and_wait("fpath=('" + dir + "' $fpath); autoload -U compinit; compinit -u -D; " +
                    "bindkey -e; print READY$((1+1))\n",
                "READY2");
  const size_t ready = screen.size();
  type_and_wait(typed + "\t", completed);
  std::string shown = screen.substr(ready);
  // The shell has shown what it had to; it is not asked to exit (it may linger), but ended.
  kill(pid, SIGKILL);
  close(master);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return shown;
}

// zsh completes at a real prompt, from the help of the qen it completes.
TEST(QenCompletion, ZshOffersWhatTheHelpLists) {
  QEN_REQUIRE_TOOL();
  QEN_REQUIRE_NATIVE_TOOL();
  QEN_REQUIRE_SOURCE_TREE();
  if (access("/bin/zsh", X_OK) != 0 && access("/usr/bin/zsh", X_OK) != 0) {
    GTEST_SKIP() << "needs zsh";
  }
  const std::pair<const char*, const char*> cases[] = {{"qen r", "qen rm "},
                                                       {"qen rm --dr", "qen rm --dry-run "},
                                                       {"qen help mk", "qen help mkdir "},
                                                       {"qen ls --al", "qen ls --all "}};
  for (const auto& c : cases) {
    const std::string shown = ZshCompletes(c.first, c.second);
    EXPECT_NE(std::string::npos, shown.find(c.second)) << c.first << "<TAB>:\n" << shown;
  }
}

}  // namespace
