/*
 * Walks a record's table of member descriptors to turn the object into bytes or YAML text, read it
 * back, and compare it with another object or with its defaults. The functions here know no
 * concrete record type: they take an untyped object pointer and leave the work on each value to
 * the member's descriptor. A skip predicate, called with the member's index, leaves members out.
 * The byte form carries no names or tags, so writer and reader must use the same table and the
 * same skip choice, while the YAML form finds members by name.
 */
#include <app_utils/reflexio.hpp>

#include <app_utils/string_utils.hpp>
#include <app_utils/yaml_utils.hpp>

#include <istream>
#include <ostream>
#include <sstream>
#include <unordered_map>

namespace reflexio::detail {

void throw_text_refused(std::string_view text) {
  ZELK_THROW("failed converting to yaml:", std::string(text));
}

}  // namespace reflexio::detail

namespace reflexio::details {

std::size_t serial_size(members_t members, mask_ref skip) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < members.size(); ++i)
    if (!skip(i)) n += members[i]->serial_size();
  return n;
}

// The whole size is checked before the first byte is written, so a buffer that is too small throws
// and stays untouched.
std::size_t to_bytes(std::span<std::byte> out, const void* obj, members_t members, mask_ref skip) {
  const std::size_t needed = serial_size(members, skip);
  if (out.size() < needed) {
    ZELK_THROW("output buffer is not big enough to accommodate object", out.size(), '<', needed);
  }
  return write_members(out.data(), obj, members, skip);
}

// Does no bounds check of its own: the caller must provide serial_size() bytes for the same
// members and skip. Skipped members leave no gap, since the position advances only by what was
// written.
std::size_t write_members(std::byte* out, const void* obj, members_t members, mask_ref skip) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (skip(i)) continue;
    pos += members[i]->write_bytes(out + pos, obj);
  }
  return pos;
}

// Reads members in table order and returns the bytes used; surplus input is left unread and is no
// error. Members read before a throw keep their new values in the object.
std::size_t from_bytes(std::span<const std::byte> in, void* obj, members_t members, mask_ref skip,
                       std::string_view type_name) {
  const std::size_t available = in.size();
  std::size_t consumed = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (skip(i)) continue;
    const member_descriptor_t* m = members[i];
    // Input ending exactly between two members is told apart from input ending inside one. With
    // three 4-byte members, 8 bytes throw the partial exception at the third member, while 10
    // bytes throw the corrupted one with "required 12 bytes, found 10".
    if (consumed == available) {
      ZELK_THROW_AS(PartialDeserializationException, m->name(), ": no data left for deserialization of",
                    type_name);
    }
    // A nested record checks its own members' ranges, so a cut inside it names the member cut.
    if (m->kind() != member_kind::record) {
      const std::size_t size = m->serial_size();
      if (size > available - consumed) {
        ZELK_THROW_AS(CorruptedDeserializationException, m->name(),
                      ": not enough data for deserialization of", type_name, "required", consumed + size,
                      "bytes, found", available);
      }
    }
    consumed += m->from_bytes(in.data() + consumed, available - consumed, obj);
  }
  return consumed;
}

bool differs(const void* a, const void* b, members_t members) {
  for (const member_descriptor_t* m : members)
    if (m->differs(a, b)) return true;
  return false;
}

// The result holds views, not copies, so the storage behind the member names must outlive it.
std::vector<std::string_view> non_default_values(const void* obj, members_t members, mask_ref skip) {
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < members.size(); ++i)
    if (!skip(i) && !members[i]->is_default(obj)) names.push_back(members[i]->name());
  return names;
}

bool has_all_default_values(const void* obj, members_t members, mask_ref skip) {
  for (std::size_t i = 0; i < members.size(); ++i)
    if (!skip(i) && !members[i]->is_default(obj)) return false;
  return true;
}

// Only the exact start of a member matches; an offset inside a member throws like an unknown one.
std::size_t member_index_at(members_t members, std::size_t offset, std::string_view type_name) {
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i]->offset() == offset) return i;
  ZELK_THROW("no reflected member at offset", offset, "of", type_name);
}

// The nesting depth lives in the thread-local _indent_depth, which rests at -1: the outermost call
// runs at depth 0 without indentation, and a call made while a member's value is written runs one
// deeper. The skip function must be callable, as it is not tested for being empty.
std::ostream& to_yaml(const void* obj, members_t members, const std::function<bool(std::size_t)>& skip,
                      std::ostream& out) {
  struct depth_restore {
    // Runs on an exception as well, so a failed write does not leave later output on this thread
    // indented too far.
    ~depth_restore() { --yaml_utils::_indent_depth; }
  };
  const int depth = ++yaml_utils::_indent_depth;
  const depth_restore restore;
  // A nested block starts below its own name: a member b holding c = 2 comes out as "b: ", a line
  // feed and "  c: 2".
  if (depth > 0) out << '\n';
  bool skipped = false;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (skip(i)) {
      skipped = true;
      continue;
    }
    for (int d = 0; d < depth; ++d) out << "  ";
    out << members[i]->name() << ": ";
    members[i]->value_to_yaml(obj, out);
    // The enclosing level ends the last line of a nested block itself.
    if (!(depth >= 1 && i + 1 == members.size() && !skipped)) out << '\n';
  }
  return out;
}

namespace {

// Counts spaces only, so a tab adds no indentation. Callers divide by two: 3 blanks count as level
// 1.
std::size_t leading_blanks(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return n;
}

void put_back(std::istream& in, std::streampos line_start) {
  // Reading the last line can leave the end-of-file or fail flag set, and seekg does nothing on a
  // failed stream.
  in.clear();
  in.seekg(line_start);
}

// Line feeds between `from` and the stream's position; the position is kept.
int line_feeds_since(std::istream& in, std::streampos from) {
  // The count only serves line numbers in error messages, so a stream at its end may report 0.
  if (!in.good()) return 0;
  const std::streampos to = in.tellg();
  if (to == std::streampos(-1) || to <= from) return 0;
  in.seekg(from);
  int n = 0;
  for (std::streamoff k = 0; k < to - from; ++k)
    if (in.get() == '\n') ++n;
  in.clear();
  in.seekg(to);
  return n;
}

// Consumes the lines indented deeper than `level` (the block of a left-out nested member).
void skip_block(std::istream& in, int level, int& line_no) {
  std::string line;
  while (true) {
    const std::streampos start = in.tellg();
    if (!std::getline(in, line)) return;
    const std::string_view stripped = app_utils::strutils::strip(line, " \n\t\r");
    // An empty line ends the block too and is put back, so from_yaml meets it and reports it.
    if (stripped.empty() || static_cast<int>(leading_blanks(line) / 2) <= level) {
      put_back(in, start);
      return;
    }
    ++line_no;
  }
}

}  // namespace

// Reads "name: value" lines until the text, the document or this indentation block ends. Members
// the text does not name keep their values, a name given twice is set twice, and text without
// members is accepted. The stream must be seekable, because lines are read ahead and then
// revisited.
std::istream& from_yaml(void* obj, members_t members, std::istream& in,
                        const std::function<bool(std::size_t)>& skip, int first_line) {
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) index.emplace(members[i]->name(), i);

  int line_no = first_line;
  int block_level = 0;
  bool member_read = false;
  std::string line;
  while (true) {
    // Taken before the line is read: it serves to give the line back and to locate the value
    // within it.
    const std::streampos line_start = in.tellg();
    if (!std::getline(in, line)) break;
    ++line_no;
    const std::string_view stripped = app_utils::strutils::strip(line, " \n\t\r");
    const int level = static_cast<int>(leading_blanks(line) / 2);

    // Lines of blanks have no level: never "less indented", always an error here.
    if (stripped.empty()) ZELK_THROW("unexpected empty line found at line", line_no);
    if (stripped.front() == '#') continue;
    if (stripped == "---") {
      // Before the first member this marker is just passed over; after one it ends the record and
      // stays consumed.
      if (member_read) break;
      if (leading_blanks(line) >= 2) ZELK_THROW();
      block_level = 0;
      continue;
    }
    if (stripped == "...") break;

    // The first member fixes the level of the block. If it is indented by two blanks, the level is
    // 1, and a later line at level 0 ends this record.
    if (!member_read) {
      block_level = level;
    } else if (level < block_level) {
      put_back(in, line_start);  // belongs to an enclosing record
      break;
    }

    // The first colon splits the line, so a value may contain more of them. Blanks before the
    // colon stay part of the name, and "a : 1" is therefore unrecognized.
    const std::size_t colon = stripped.find(':');
    if (colon == std::string_view::npos) {
      ZELK_THROW("cannot parse a 'name: value' pair at line", line_no, ":", line);
    }
    const std::string_view name = stripped.substr(0, colon);
    const auto found = index.find(name);
    if (found == index.end()) {
      ZELK_THROW("unrecognized", "member name", name, "at line", line_no, ":", line);
    }
    const std::size_t i = found->second;
    const member_descriptor_t* m = members[i];
    const bool nested = m->kind() == member_kind::record;
    // Set for skipped members too, since they also show the level of the block.
    member_read = true;

    if (skip(i)) {
      // A left-out nested member takes its indented block with it.
      if (nested) skip_block(in, block_level, line_no);
      continue;
    }

    if (nested && colon + 1 == stripped.size()) {
      const std::streampos value_start = in.tellg();
      try {
        m->set_value_from_yaml(obj, in);
      } catch (const std::exception& e) {
        ZELK_THROW("error found:", e, "\nwhen parsing", m->name(), "at line", line_no);
      }
      line_no += line_feeds_since(in, value_start);
    } else {
      // Scalars (an empty value included) read the rest of their own line.
      const std::streampos value_start = line_start + std::streamoff(line.find(':') + 1);
      // If the line lacked a final line feed, getline has set the end-of-file flag. The offset
      // comes from the unstripped line: a line "res: 3" starting at 40 has its value at 44.
      in.clear();
      in.seekg(value_start);
      try {
        m->set_value_from_yaml(obj, in);
      } catch (const std::exception& e) {
        ZELK_THROW("Failed parsing line", line_no, ":", line, e);
      }
      // The line feed of the member's own line was counted when it was read, so 3 line feeds add
      // only 2.
      const int feeds = line_feeds_since(in, value_start);
      if (feeds > 1) line_no += feeds - 1;
    }
  }
  return in;
}

std::string get_docstring(members_t members) {
  std::string s;
  for (const member_descriptor_t* m : members) {
    s += m->name();
    s += ": ";
    s += m->description();
    s += '\n';
  }
  return s;
}

std::string differences(const void* a, const void* b, members_t members,
                        const std::function<bool(std::size_t)>& skip) {
  std::ostringstream out;
  for (std::size_t i = 0; i < members.size(); ++i) {
    // An empty function means that nothing is left out.
    if (skip && skip(i)) continue;
    const member_descriptor_t* m = members[i];
    if (!m->differs(a, b)) continue;
    out << m->name() << ": ";
    m->value_to_yaml(a, out);
    out << " vs ";
    m->value_to_yaml(b, out);
    out << '\n';
  }
  return out.str();
}

std::string to_yaml_string(const void* obj, members_t members, mask_ref skip) {
  std::ostringstream out;
  // The lambda adapts the skip argument to the std::function that to_yaml takes; capturing by
  // reference is enough because it is used only during this call.
  to_yaml(obj, members, [&skip](std::size_t i) { return skip(i); }, out);
  return out.str();
}

}  // namespace reflexio::details
