// common/version_utils.hpp
//   Version texts of devices, update files and the host module, the version filter language,
//   and the choice of update files for an installed version.
//
//   A version text is "|"-separated fields: identity, compiler tag, compilation timestamp,
//   revision, name, and (from a device) its unique id. The identity is software, version and
//   platform joined by "-" (the platform keeps any further "-"). An update file is named by
//   an identity followed by ".update"; "#force" after the name skips the checks that could
//   reject it.
//
//   zelk::parse_version_numbers, parse_version_Mmp, parse_version   take texts apart
//   zelk::version_info_t                                             one text, fields as views
//   zelk::parse_operand, version_matches_filter                      filters such as ">=1.2"
//   zelk::scrub_update_file_path, categorize_binary, list_binaries,
//   select_binaries                                                  update-file selection
//   zelk::print_zelk_version                                         three console lines
//
//   Errors are app_utils::Exception, except the standard "stoi" errors of filter numbers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zelk {

// The dot-separated pieces from the first digit or "." on, stripped, empty ones dropped.
// Pieces may hold more than digits ("3-rc1"). No digit and no "." throws "invalid version:".
std::vector<std::string_view> parse_version_numbers(std::string_view text);

// Major, minor and patch (each -1 when missing; "2rc" reads 2); returns the number of pieces.
std::size_t parse_version_Mmp(std::string_view text, int& major, int& minor, int& patch);

// Software, version and platform of the text's identity (its first "|" field); views into
// the text. Throws "bad version format:" unless there are three "-" parts.
void parse_version(std::string_view text, std::string_view& software, std::string_view& version,
                   std::string_view& platform);

// A version text taken apart. The text is kept without its last "|" field (a device's
// unique id); every view refers into the record's own copy, so copies stay valid on their own.
class version_info_t {
 public:
  // No version known yet: every field empty.
  version_info_t() = default;
  explicit version_info_t(std::string text);
  version_info_t(const version_info_t& other);
  version_info_t& operator=(const version_info_t& other);
  ~version_info_t() = default;

  // Recomputes the eight views from the stored text.
  void parse();

  const std::string& text() const noexcept { return m_text; }

  std::string_view app_full;
  std::string_view compiler;
  std::string_view compile_timestamp;
  std::string_view git_info;
  std::string_view name;
  std::string_view app_type;
  std::string_view app_version;
  std::string_view app_arch;

 private:
  void clear_views() noexcept;

  std::string m_text;
};

// "  Software: ...", "  Version : ...", "  Platform: ..." at the current indentation.
void print_zelk_version(std::string_view text);

// The comparison operator in front of the first digit, stripped (">=" for ">= 1.2").
std::string_view parse_operand(std::string_view text);

// Whether a plain version passes a filter: "" and "*" pass everything; otherwise an optional
// operator (=, ==, >, >=, <, <=) and a version, compared on at most major, minor and patch.
bool version_matches_filter(std::string_view version, std::string_view filter);

// The path before the first "#" of its file name (its last component); a "#" in a folder's
// name is kept.
std::string_view scrub_update_file_path(std::string_view path);

// Sorts one file name into the selected files, the rejected versions or the other targets
// ("software-platform"); all three lists are kept sorted.
void categorize_binary(std::string_view software, std::string_view filter,
                       std::string_view platform, std::string_view file,
                       std::vector<std::string>& selected, std::vector<std::string>& rejected,
                       std::vector<std::string>& other);

// categorize_binary for every entry of a directory, or for the file a path names.
void list_binaries(std::string_view software, std::string_view filter, std::string_view platform,
                   std::string_view path, std::vector<std::string>& selected,
                   std::vector<std::string>& rejected, std::vector<std::string>& other);

// The update files at a path for an installed version text (file names, sorted). An empty
// filter takes only newer versions, "*" every version. With verbose, says why nothing fits.
std::vector<std::string> select_binaries(std::string_view installed, std::string filter,
                                         std::string_view path, bool verbose);

}  // namespace zelk
