#include "zelk_mc/storage/eeprom.hpp"

#include "zelk_mc/storage/flash.hpp"
#include "zelk_mc/storage/storage_state.hpp"

#include <app_utils/exception.hpp>

#include <algorithm>
#include <cstring>
#include <optional>

namespace eeprom {

namespace {

using record_t = std::array<std::byte, slot_size>;

constexpr std::uint32_t slots_per_page = page_size / slot_size;
constexpr std::uint32_t first_record_slot = first_record_offset / slot_size;

// The data of a commit record: a marker, then the base key and the chunk count it seals.
constexpr std::array<std::byte, 4> commit_marker{std::byte{'C'}, std::byte{'M'}, std::byte{'I'},
                                                 std::byte{'T'}};

std::uint16_t load_u16(const std::byte* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned>(p[0]) | (static_cast<unsigned>(p[1]) << 8));
}

void store_u16(std::byte* p, std::uint16_t v) {
  p[0] = static_cast<std::byte>(v & 0xFF);
  p[1] = static_cast<std::byte>(v >> 8);
}

void check_page(PageIndex page) {
  if (page != PageIndex::page0 && page != PageIndex::page1)
    ZELK_THROW("invalid EEPROM page index", static_cast<int>(page));
}

PageIndex other_of(PageIndex page) { return page == PageIndex::page0 ? PageIndex::page1 : PageIndex::page0; }

std::uint16_t key_of_slot(std::span<const std::byte> p, std::uint32_t slot) {
  return load_u16(p.data() + slot * slot_size + chunk_size);
}

std::span<const std::byte> slot_bytes(std::span<const std::byte> p, std::uint32_t slot) {
  return p.subspan(slot * slot_size, slot_size);
}

record_t make_record(std::span<const std::byte> data, std::uint16_t key) {
  record_t r;
  r.fill(std::byte{0xFF});
  std::memcpy(r.data(), data.data(), std::min(data.size(), chunk_size));
  store_u16(r.data() + chunk_size, key);
  return r;
}

record_t make_commit(std::uint16_t base, std::uint16_t chunks) {
  std::array<std::byte, 8> data{};
  std::copy(commit_marker.begin(), commit_marker.end(), data.begin());
  store_u16(data.data() + 4, base);
  store_u16(data.data() + 6, chunks);
  return make_record(data, static_cast<std::uint16_t>(base + chunks));
}

// Whether the record in `slot` is the commit of the object (base, chunks) under its key.
bool is_commit(std::span<const std::byte> p, std::uint32_t slot, std::uint16_t* base_out = nullptr) {
  const auto r = slot_bytes(p, slot);
  if (!std::equal(commit_marker.begin(), commit_marker.end(), r.begin())) return false;
  const std::uint16_t base = load_u16(r.data() + 4), chunks = load_u16(r.data() + 6);
  if (chunks == 0 || base + chunks != key_of_slot(p, slot)) return false;
  if (base_out) *base_out = base;
  return true;
}

// Slot of the first free record slot; slots_per_page when the page is full.
std::uint32_t first_free_slot(std::span<const std::byte> p) {
  for (std::uint32_t s = first_record_slot; s < slots_per_page; ++s)
    if (key_of_slot(p, s) == free_key) return s;
  return slots_per_page;
}

// The newest record of `key` at or below slot `from` (down to the first record slot).
std::optional<std::uint32_t> find_newest(std::span<const std::byte> p, std::uint16_t key,
                                         std::uint32_t from) {
  for (std::uint32_t s = from + 1; s-- > first_record_slot;)
    if (key_of_slot(p, s) == key) return s;
  return std::nullopt;
}

std::optional<std::uint32_t> find_commit(std::span<const std::byte> p, std::uint16_t base,
                                         std::size_t chunks, std::uint32_t from) {
  const auto commit_key = static_cast<std::uint16_t>(base + chunks);
  for (std::uint32_t s = from + 1; s-- > first_record_slot;) {
    std::uint16_t b = 0;
    if (key_of_slot(p, s) == commit_key && is_commit(p, s, &b) && b == base) return s;
  }
  return std::nullopt;
}

// The newest commit of an object whose base key is in the table.
std::optional<std::uint32_t> find_any_commit(std::span<const std::byte> p,
                                             std::span<const std::uint16_t> keys,
                                             std::uint32_t from) {
  for (std::uint32_t s = from + 1; s-- > first_record_slot;) {
    std::uint16_t base = 0;
    if (key_of_slot(p, s) != free_key && is_commit(p, s, &base) &&
        std::find(keys.begin(), keys.end(), base) != keys.end())
      return s;
  }
  return std::nullopt;
}

// Top slot that may hold a record: just below the first free one (0 when there is none).
std::uint32_t top_slot(std::span<const std::byte> p) { return first_free_slot(p) - 1; }

RetCode program_record(PageIndex page, std::uint32_t slot, const record_t& r) {
  return flash::program_flash(page_bytes(page).subspan(slot * slot_size, slot_size), r) == 0
             ? RetCode::success
             : RetCode::program_failed;
}

// Appends a record at the next free slot of `page`.
RetCode append_record(PageIndex page, const record_t& r) {
  const std::uint32_t slot = first_free_slot(page_bytes(page));
  if (slot >= slots_per_page) return RetCode::page_full;
  return program_record(page, slot, r);
}

// Copies the committed state of `src` to the free slots of `dst`: for each key of the
// table its newest record below the newest commit, then that commit. A page without a
// commit gives its newest record per key and no commit.
RetCode copy_page(PageIndex src, PageIndex dst, std::span<const std::uint16_t> keys) {
  const auto sp = page_bytes(src);
  const std::uint32_t top = top_slot(sp);
  const auto commit = find_any_commit(sp, keys, top);
  const std::uint32_t limit = commit ? *commit - 1 : top;
  const std::uint16_t commit_key = commit ? key_of_slot(sp, *commit) : free_key;
  for (std::uint16_t key : keys) {
    if (key == commit_key) continue;
    const auto slot = find_newest(sp, key, limit);
    if (!slot) continue;
    record_t r;
    std::memcpy(r.data(), sp.data() + *slot * slot_size, slot_size);
    if (const RetCode rc = append_record(dst, r); rc != RetCode::success) return rc;
  }
  if (commit) {
    record_t r;
    std::memcpy(r.data(), sp.data() + *commit * slot_size, slot_size);
    return append_record(dst, r);
  }
  return RetCode::success;
}

RetCode erase_page(PageIndex page) {
  return flash::erase_zone_if_not_empty(page_bytes(page)) == 0 ? RetCode::success
                                                               : RetCode::erase_failed;
}

std::optional<PageIndex> valid_page() {
  if (getPageStatus(PageIndex::page0) == PageStatus::valid) return PageIndex::page0;
  if (getPageStatus(PageIndex::page1) == PageStatus::valid) return PageIndex::page1;
  return std::nullopt;
}

RetCode write_impl(std::span<const std::byte> data, std::uint16_t key,
                   std::span<const std::uint16_t> keys, bool may_swap) {
  flash::clear_error_flags();
  const PageStatus s0 = getPageStatus(PageIndex::page0), s1 = getPageStatus(PageIndex::page1);
  PageIndex page;
  if (s1 != PageStatus::valid) {
    if (s0 != PageStatus::valid) return RetCode::no_valid_page;
    page = s1 == PageStatus::receiving ? PageIndex::page1 : PageIndex::page0;
  } else {
    page = s0 == PageStatus::receiving ? PageIndex::page0 : PageIndex::page1;
  }

  const std::size_t n = chunks_of(data.size());
  if (n == 0) return RetCode::success;
  const auto p = page_bytes(page);
  const std::uint32_t top = top_slot(p);
  auto chunk = [&](std::size_t i) {
    return data.subspan(i * chunk_size, std::min(chunk_size, data.size() - i * chunk_size));
  };
  // A chunk is unchanged only when the newest record of its key is committed and holds
  // it. A record above the newest commit is left over from a cut store: readers skip it
  // today, but the next commit would seal it, so it is always written again.
  const auto commit = find_commit(p, key, n, top);
  auto changed = [&](std::size_t i, bool& had_record) {
    const auto slot = find_newest(p, static_cast<std::uint16_t>(key + i), top);
    had_record = had_record || slot.has_value();
    if (!slot || (commit && *slot > *commit)) return true;
    const auto c = chunk(i);
    return !std::equal(c.begin(), c.end(), p.begin() + *slot * slot_size);
  };

  bool any_changed = false, had_record = false;
  for (std::size_t i = 0; i < n; ++i) any_changed = changed(i, had_record) || any_changed;
  if (!any_changed) return RetCode::success;

  std::uint32_t next = top + 1;
  auto append = [&](const record_t& r) {
    if (next >= slots_per_page) return RetCode::page_full;
    const RetCode rc = program_record(page, next, r);
    if (rc == RetCode::success) ++next;
    return rc;
  };
  const auto n16 = static_cast<std::uint16_t>(n);
  RetCode rc = RetCode::success;
  // Records of a page that has never seen a commit are sealed as they read now first.
  if (had_record && !commit) rc = append(make_commit(key, n16));
  for (std::size_t i = 0; i < n && rc == RetCode::success; ++i) {
    bool ignored = false;
    if (changed(i, ignored)) rc = append(make_record(chunk(i), static_cast<std::uint16_t>(key + i)));
  }
  if (rc == RetCode::success) rc = append(make_commit(key, n16));
  if (rc != RetCode::page_full) return rc;

  // The page filled up: the swap keeps only committed records, so the store starts over.
  if (!may_swap) return RetCode::page_full;
  if (const RetCode swap_rc = swap_pages(page, keys); swap_rc != RetCode::success) return swap_rc;
  return write_impl(data, key, keys, false);
}

}  // namespace

std::span<std::byte> page_bytes(PageIndex page) {
  check_page(page);
  return zelk::mock::get_flash_sector(page == PageIndex::page0 ? 4 : 5);
}

PageStatus getPageStatus(PageIndex page) {
  const auto p = page_bytes(page);
  const auto word = [&](std::size_t offset) {
    return static_cast<std::uint16_t>((static_cast<unsigned>(p[offset]) << 8) | static_cast<unsigned>(p[offset + 1]));
  };
  const std::uint16_t a = word(0), b = word(slot_size);
  if (a == 0xFFFF) return PageStatus::erased;
  if (a == 0 && b == 0xFFFF) return PageStatus::receiving;
  if (a == 0 && b == 0) return PageStatus::valid;
  return PageStatus::invalid;
}

RetCode write_var(PageIndex page, std::uint32_t offset, std::uint16_t value) {
  record_t r;
  r.fill(std::byte{0xFF});
  r[0] = static_cast<std::byte>(value >> 8);
  r[1] = static_cast<std::byte>(value & 0xFF);
  const auto p = page_bytes(page);
  if (offset > p.size() - slot_size) return RetCode::program_failed;
  return flash::program_flash(p.subspan(offset, slot_size), r) == 0 ? RetCode::success
                                                                     : RetCode::program_failed;
}

RetCode write_var(PageIndex page, std::uint32_t offset, std::span<const std::byte> data,
                  std::uint16_t key) {
  const auto p = page_bytes(page);
  if (data.size() > chunk_size || offset > p.size() - slot_size) return RetCode::program_failed;
  return flash::program_flash(p.subspan(offset, slot_size), make_record(data, key)) == 0
             ? RetCode::success
             : RetCode::program_failed;
}

RetCode writePageStatus(PageIndex page, PageStatus status) {
  if (status != PageStatus::receiving && status != PageStatus::valid) return RetCode::success;
  if (getPageStatus(page) == status) return RetCode::success;
  const auto p = page_bytes(page);
  if (p[0] != std::byte{0} || p[1] != std::byte{0}) {
    if (const RetCode rc = write_var(page, 0, 0); rc != RetCode::success) return rc;
  }
  if (status == PageStatus::valid) return write_var(page, slot_size, 0);
  return RetCode::success;
}

std::uint32_t get_first_free_address(PageIndex page) {
  return first_free_slot(page_bytes(page)) * static_cast<std::uint32_t>(slot_size);
}

std::uint32_t get_first_free_var_index(PageIndex page) { return first_free_slot(page_bytes(page)); }

RetCode swap_pages(PageIndex full_page, std::span<const std::uint16_t> keys) {
  if (full_page == PageIndex::no_valid_page) return RetCode::no_valid_page;
  check_page(full_page);
  ++zelk::storage_state().eeprom.num_page_swaps;
  const PageIndex other = other_of(full_page);
  if (const RetCode rc = writePageStatus(other, PageStatus::receiving); rc != RetCode::success) return rc;
  if (const RetCode rc = copy_page(full_page, other, keys); rc != RetCode::success) return rc;
  if (erase_page(full_page) != RetCode::success) return RetCode::erase_failed;
  return writePageStatus(other, PageStatus::valid);
}

RetCode eraseNonEmptyPages() {
  if (erase_page(PageIndex::page0) != RetCode::success) return RetCode::erase_failed;
  if (erase_page(PageIndex::page1) != RetCode::success) return RetCode::erase_failed;
  return RetCode::success;
}

RetCode formatPages() {
  if (const RetCode rc = eraseNonEmptyPages(); rc != RetCode::success) return rc;
  return writePageStatus(PageIndex::page0, PageStatus::valid);
}

bool erase_all_pages() {
  const bool failed0 = erase_page(PageIndex::page0) != RetCode::success;
  const bool failed1 = erase_page(PageIndex::page1) != RetCode::success;
  return failed0 || failed1;
}

bool hasValidPage() { return valid_page().has_value(); }

std::uint32_t getNumPageSwaps() { return zelk::storage_state().eeprom.num_page_swaps; }

RetCode auditPages(std::span<const std::uint16_t> keys) {
  const auto page = valid_page();
  if (!page) return RetCode::no_valid_page;
  const auto p = page_bytes(*page);
  const std::uint32_t top = top_slot(p);
  for (std::uint16_t key : keys)
    if (!find_newest(p, key, top)) return RetCode::key_not_found;
  return RetCode::success;
}

RetCode Init(std::span<const std::uint16_t> keys) {
  using enum PageStatus_wrapper_t::EnumType;
  constexpr PageIndex p0 = PageIndex::page0, p1 = PageIndex::page1;
  const PageStatus s0 = getPageStatus(p0), s1 = getPageStatus(p1);

  // Completes an interrupted copy from `src` into `dst` in the order of a swap: copy,
  // erase the source, then mark the destination valid, so a cut at any point leaves a
  // state that the next Init completes without losing data.
  auto complete_copy = [&](PageIndex src, PageIndex dst) {
    if (getPageStatus(dst) == invalid) {
      // Stale records of a page that was never erased could read as newest.
      if (erase_page(dst) != RetCode::success) return RetCode::erase_failed;
    }
    if (const RetCode rc = writePageStatus(dst, receiving); rc != RetCode::success) return rc;
    if (const RetCode rc = copy_page(src, dst, keys); rc != RetCode::success) return rc;
    if (erase_page(src) != RetCode::success) return RetCode::erase_failed;
    return writePageStatus(dst, valid);
  };

  if (s0 == receiving && s1 == valid) return complete_copy(p1, p0);
  if (s0 == receiving && s1 == erased) {
    if (erase_page(p1) != RetCode::success) return RetCode::erase_failed;
    return writePageStatus(p0, valid);
  }
  if (s0 == erased && s1 == valid) return erase_page(p0);
  if (s0 == erased && s1 == receiving) {
    if (erase_page(p0) != RetCode::success) return RetCode::erase_failed;
    return writePageStatus(p1, valid);
  }
  if (s0 == valid && s1 == erased) return erase_page(p1);
  if (s0 == valid && (s1 == receiving || s1 == invalid)) return complete_copy(p0, p1);
  return formatPages();
}

RetCode write_bytes(std::span<const std::byte> data, std::uint16_t key,
                    std::span<const std::uint16_t> keys, std::chrono::milliseconds) {
  return write_impl(data, key, keys, true);
}

RetCode read_bytes(std::span<std::byte> out, std::uint16_t key) {
  const auto page = valid_page();
  if (!page) return RetCode::no_valid_page;
  const auto p = page_bytes(*page);
  const std::size_t n = chunks_of(out.size());
  const std::uint32_t top = top_slot(p);
  const auto commit = find_commit(p, key, n, top);
  const std::uint32_t limit = commit ? *commit - 1 : top;
  for (std::size_t i = n; i-- > 0;) {
    const auto slot = find_newest(p, static_cast<std::uint16_t>(key + i), limit);
    if (!slot) return RetCode::key_not_found;
    const std::size_t len = std::min(chunk_size, out.size() - i * chunk_size);
    std::memcpy(out.data() + i * chunk_size, p.data() + *slot * slot_size, len);
  }
  return RetCode::success;
}

}  // namespace eeprom
