/*
 * Takes version texts apart, tests versions against filters and picks the update files that suit
 * an installed version. A selection runs from select_binaries through list_binaries to
 * categorize_binary, which cuts each file name with parse_version and puts its version to
 * version_matches_filter. The free parsing functions return views into the caller's text, so that
 * text must outlive the results; version_info_t owns its text and parses again on copy for the
 * same reason. An identity without three parts throws, and the exception passes through the whole
 * selection.
 */
#include <common/version_utils.hpp>

#include <app_utils/block_indent.hpp>
#include <app_utils/exception.hpp>
#include <app_utils/make_string.hpp>
#include <app_utils/paths.hpp>
#include <app_utils/string_utils.hpp>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <string>

namespace zelk {

namespace strutils = app_utils::strutils;

namespace {

// A plain range test, unlike std::isdigit, depends on no locale and accepts negative char values.
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Lenient number of parse_version_Mmp: sign, digits, then anything ("2rc" is 2).
int stoi(std::string_view piece) {
  std::size_t i = 0;
  const bool negative = !piece.empty() && piece[0] == '-';
  if (negative) ++i;
  long long value = 0;
  const std::size_t first_digit = i;
  for (; i < piece.size() && is_digit(piece[i]); ++i) {
    value = value * 10 + (piece[i] - '0');
    // Checked at each digit, so long input stops here before long long can overflow. One more than
    // INT_MAX is let through because "-2147483648" has that magnitude; the range check after the
    // sign is applied rejects it when positive.
    if (value > static_cast<long long>(INT_MAX) + 1) ZELK_THROW("invalid int:", piece);
  }
  if (i == first_digit) ZELK_THROW("invalid int:", piece);
  if (negative) value = -value;
  if (value > INT_MAX || value < INT_MIN) ZELK_THROW("invalid int:", piece);
  return static_cast<int>(value);
}

// Filter numbers must be whole integers; the standard errors stand for no digits or overflow.
int strict_int(std::string_view piece) {
  // Receives the number of characters consumed: "3rc" gives 1 of 3 and is refused, where the
  // lenient stoi above would read 3.
  std::size_t used = 0;
  const int value = std::stoi(std::string(piece), &used);
  if (used != piece.size()) ZELK_THROW("invalid integer:", piece);
  return value;
}

void print_line(const std::string& line) { app_utils::BlockIndent(line, false); }

}  // namespace

std::vector<std::string_view> parse_version_numbers(std::string_view text) {
  const auto start = std::find_if(text.begin(), text.end(),
                                  [](char c) { return is_digit(c) || c == '.'; });
  if (start == text.end()) ZELK_THROW("invalid version:", text);
  const auto numbers = strutils::strip(text.substr(static_cast<std::size_t>(start - text.begin())));
  std::vector<std::string_view> pieces;
  for (auto piece : strutils::split('.', numbers, true)) {
    // Dropping empty pieces closes gaps: "v1..2" yields "1" and "2", so 2 becomes the minor
    // number.
    if (!piece.empty()) pieces.push_back(piece);
  }
  return pieces;
}

std::size_t parse_version_Mmp(std::string_view text, int& major, int& minor, int& patch) {
  const auto pieces = parse_version_numbers(text);
  // Set before any conversion, so missing numbers stay -1: "1.2" gives 1, 2, -1 and returns 2. A
  // fourth piece is counted in the result but not converted.
  major = minor = patch = -1;
  if (pieces.size() >= 1) major = stoi(pieces[0]);
  if (pieces.size() >= 2) minor = stoi(pieces[1]);
  if (pieces.size() >= 3) patch = stoi(pieces[2]);
  return pieces.size();
}

void parse_version(std::string_view text, std::string_view& software, std::string_view& version,
                   std::string_view& platform) {
  const auto fields = strutils::split('|', text, true);
  // Leading empty fields are passed over, so "|app-1.2-f4" still finds its identity.
  std::string_view identity;
  for (auto field : fields) {
    if (!field.empty()) {
      identity = field;
      break;
    }
  }
  // At most two cuts: the platform keeps any further "-".
  std::vector<std::string_view> parts;
  std::string_view rest = identity;
  while (parts.size() < 2) {
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) break;
    const auto part = strutils::strip(rest.substr(0, dash));
    rest.remove_prefix(dash + 1);
    // An empty part does not use up a cut: "app--1.2-f4" splits like "app-1.2-f4". As cutting goes
    // from the left, software and version cannot contain "-" themselves, while "app-1.2-f4-b" has
    // platform "f4-b".
    if (!part.empty()) parts.push_back(part);
  }
  if (const auto last = strutils::strip(rest); !last.empty()) parts.push_back(last);
  if (parts.size() != 3) ZELK_THROW("bad version format:", identity);
  // Assigned after the check, so a throw leaves the caller's three views untouched.
  software = parts[0];
  version = parts[1];
  platform = parts[2];
}

version_info_t::version_info_t(std::string text) : m_text(std::move(text)) {
  // The last field goes whatever it holds: "app-1.2-f4|gcc|77" is kept as "app-1.2-f4|gcc". This
  // must precede parse(), since resizing afterwards would leave views past the end.
  const auto last = m_text.rfind('|');
  if (last != std::string::npos) m_text.resize(last);
  parse();
}

// A default record (no text) copies as one.
version_info_t::version_info_t(const version_info_t& other) : m_text(other.m_text) {
  // Copied views would still point into the other record's text, so they are rebuilt here. Empty
  // text has to skip parse(), which would throw for lack of an identity.
  if (!m_text.empty()) parse();
}

version_info_t& version_info_t::operator=(const version_info_t& other) {
  if (this != &other) {
    m_text = other.m_text;
    if (m_text.empty())
      clear_views();
    else
      parse();
  }
  return *this;
}

void version_info_t::clear_views() noexcept {
  app_full = compiler = compile_timestamp = git_info = name = {};
  app_type = app_version = app_arch = {};
}

void version_info_t::parse() {
  // Without this, fields absent from the new text would keep views into the old one.
  clear_views();
  std::string_view* fields[] = {&app_full, &compiler, &compile_timestamp, &git_info, &name};
  const std::string_view text = m_text;
  std::size_t pos = 0;
  for (std::size_t k = 0; k < std::size(fields); ++k) {
    const auto sep = text.find('|', pos);
    // "app-1.2-f4|gcc|t" ends at the third field and leaves git_info and name empty; with six
    // fields "a|b|c|d|e|f", name becomes "e|f".
    if (sep == std::string_view::npos || k + 1 == std::size(fields)) {
      // The rest after the last separator used; the fifth field takes all of it.
      if (pos < text.size()) *fields[k] = text.substr(pos);
      break;
    }
    *fields[k] = text.substr(pos, sep - pos);
    pos = sep + 1;
  }
  parse_version(app_full, app_type, app_version, app_arch);
}

void print_zelk_version(std::string_view text) {
  std::string_view software, version, platform;
  // Runs before any output, so a malformed text throws without printing a partial record.
  parse_version(text, software, version, platform);
  print_line(app_utils::make_string("  Software:", software));
  print_line(app_utils::make_string("  Version :", version));
  print_line(app_utils::make_string("  Platform:", platform));
}

std::string_view parse_operand(std::string_view text) {
  text = strutils::strip(text);
  // With no digit the whole stripped text is returned, so a word such as "latest" comes back as
  // the operand.
  const auto digit = std::find_if(text.begin(), text.end(), is_digit);
  return strutils::strip(text.substr(0, static_cast<std::size_t>(digit - text.begin())));
}

bool version_matches_filter(std::string_view version, std::string_view filter) {
  // Decided before any parsing, so these filters pass even a malformed version.
  if (filter.empty() || filter == "*") return true;
  // Any text ahead of the first digit counts, so "v1.2" is refused here too.
  if (const auto op = parse_operand(version); !op.empty()) {
    ZELK_THROW(version, ": version argument should have no operand:", op);
  }
  const auto version_pieces = parse_version_numbers(version);
  const auto op = parse_operand(filter);
  const auto filter_pieces = parse_version_numbers(filter);

  std::function<bool(int, int)> holds;
  // Answer for when the compared pieces run out without a difference. Version 1.2.5 compares two
  // pieces with ">1.2", finds them equal and fails, yet it passes ">=1.2" and "<=1.2".
  bool when_equal = true;
  if (op.empty() || op == "=" || op == "==") {
    holds = std::equal_to<int>();
  } else if (op == ">") {
    holds = std::greater<int>();
    when_equal = false;
  } else if (op == ">=") {
    holds = std::greater_equal<int>();
  } else if (op == "<") {
    holds = std::less<int>();
    when_equal = false;
  } else if (op == "<=") {
    holds = std::less_equal<int>();
  } else {
    ZELK_THROW("bad comparator:", op);
  }

  const auto compared = std::min<std::size_t>({version_pieces.size(), filter_pieces.size(), 3});
  for (std::size_t i = 0; i < compared; ++i) {
    const int wanted = strict_int(filter_pieces[i]);
    const int have = strict_int(version_pieces[i]);
    // The first difference decides: 1.10.0 passes ">1.9.3" on 10 > 9, and the patch is not even
    // converted. The third piece decides in either case, being the last one compared.
    if (i == 2 || have != wanted) return holds(have, wanted);
  }
  return when_equal;
}

std::string_view scrub_update_file_path(std::string_view path) {
  // The marker follows the file name: a '#' in a folder's name belongs to the path.
  const auto slash = path.rfind('/');
  return path.substr(0, path.find('#', slash == std::string_view::npos ? 0 : slash + 1));
}

void categorize_binary(std::string_view software, std::string_view filter,
                       std::string_view platform, std::string_view file,
                       std::vector<std::string>& selected, std::vector<std::string>& rejected,
                       std::vector<std::string>& other) {
  constexpr std::string_view extension = ".update";
  // Tested first, so a forced file needs neither a parsable name, a matching target nor the
  // extension.
  if (strutils::contains(file, "#force")) {
    selected.emplace_back(scrub_update_file_path(file));
  } else if (const auto at = file.rfind(extension); at != std::string_view::npos) {
    std::string_view file_software, file_version, file_platform;
    parse_version(file.substr(0, at), file_software, file_version, file_platform);
    // An empty software or platform matches every file.
    const bool same_software = software.empty() || software == file_software;
    // An installed "stm32f4" also accepts files named for "f4"; the reverse, installed "f4" and
    // file "stm32f4", does not match.
    const bool same_platform = platform.empty() || platform == file_platform ||
                               (strutils::startswith(platform, "stm32") &&
                                platform.substr(5) == file_platform);
    if (same_software && same_platform) {
      if (!filter.empty() && !version_matches_filter(file_version, filter)) {
        rejected.emplace_back(file_version);
      } else {
        selected.emplace_back(file);
      }
    } else {
      std::string target(file_software);
      target += '-';
      target += file_platform;
      other.push_back(std::move(target));
    }
  }
  // Sorted as text, not by version: "1.10" comes before "1.9". Duplicates are kept.
  std::sort(selected.begin(), selected.end());
  std::sort(rejected.begin(), rejected.end());
  std::sort(other.begin(), other.end());
}

void list_binaries(std::string_view software, std::string_view filter, std::string_view platform,
                   std::string_view path, std::vector<std::string>& selected,
                   std::vector<std::string>& rejected, std::vector<std::string>& other) {
  const std::filesystem::path where{std::string(path)};
  if (std::filesystem::is_directory(where)) {
    for (const auto& entry : std::filesystem::directory_iterator(where)) {
      // Passing the bare name keeps a "#force" in a folder's name from forcing its files.
      categorize_binary(software, filter, platform, entry.path().filename().string(), selected,
                        rejected, other);
    }
    return;
  }
  // The file's existence is not checked here, which lets a path carry a "#force" suffix that is
  // not part of the name on disk.
  const auto slash = path.rfind('/');
  const auto file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  categorize_binary(software, filter, platform, file, selected, rejected, other);
}

std::vector<std::string> select_binaries(std::string_view installed, std::string filter,
                                         std::string_view path, bool verbose) {
  app_utils::refuse_nul(path, "update path");
  std::string_view software, version, platform;
  parse_version(installed, software, version, platform);
  // Remembered before the default is filled in, because the message below depends on who chose the
  // filter.
  const bool caller_filter = !filter.empty();
  if (filter.empty()) {
    // Built by appending: GCC 12 misreads "literal" + temporary as overlapping copies.
    filter.assign(1, '>');
    // Installed 1.2.3 gives the filter ">1.2.3".
    filter.append(version);
  } else if (filter == "*") {
    // An empty filter makes categorize_binary skip the version test, so "*" leaves rejected empty.
    filter.clear();
  }

  std::vector<std::string> selected, rejected, other;
  list_binaries(software, filter, platform, path, selected, rejected, other);
  if (!selected.empty() || !verbose) return selected;

  if (!rejected.empty() && caller_filter) {
    print_line("there is no update matching the specified version (" + filter + ")");
    print_line("versions found:");
    for (const auto& v : rejected) print_line("   " + v);
  } else if (!rejected.empty()) {
    // Under the default filter, rejected files fit this hardware but are not newer than what is
    // installed.
    print_line("Software is already at the latest available version");
  } else if (!other.empty()) {
    print_line(app_utils::make_string("there is no bundled update matching your hardware (",
                                      software, "-", platform, ")"));
    print_line("there are updates for:");
    for (const auto& target : other) print_line("   " + target);
  } else {
    print_line(app_utils::make_string("no .update file available at", path));
  }
  return {};
}

}  // namespace zelk
