// The convenience layer for C++ clients, header-only, on top of the binary
// interface of <commontracer/commontracer.h>.
//
//   CT_INFO("PLT\\PMP", "pump %d started at %.1f bar", id, bar);
//   CT_TRACE_OBJ(this, "PLT\\PMP", TRACE_LEVEL_DEBUG, u"UTF-16 text as it stands");
//   if (CT_ENABLED("PLT\\PMP", TRACE_LEVEL_DEBUG)) { ...expensive dump... }
//
// Each call site keeps the source it looked up, and looks again only when
// the machine-wide source table has changed since (a source added, removed,
// or its slot given to another): a running process follows every change of
// the tree at its next call. While the level is off a call costs one check of
// the table's change counter and one level test: the message is formatted,
// and the strings converted to UTF-16, only when the level is enabled. The
// file, the line and the function of the call site go with every record.
//
// A source is named by its path of keys, separated by '\' or '/'. A key that
// the source table does not hold stops the walk: the record then belongs to
// the nearest known ancestor, whose levels apply (the root when none is
// known), just as the library's own lookup falls back to the parent.
#pragma once

#include <commontracer/commontracer.h>

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

namespace commontracer {

// The process's trace writer (the library creates it at the first call).
inline CCommonTraceWriter* Writer() noexcept {
  static CCommonTraceWriter* const writer = GetTraceWriter();
  return writer;
}

// UTF-8 to UTF-16. Each byte that is not part of a valid sequence becomes
// U+FFFD, so no text is lost or cut for its characters.
inline std::u16string Utf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char16_t>(b));
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07, min = 0x10000;
    }
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not characters.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(u'\uFFFD');
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

// The source named by a path of keys, e.g. "PLT\\PMP" or "PLT/PMP"; the
// nearest known ancestor when a key is unknown (see above). Null when the
// library has no source table.
inline TRACE_SOURCE* FindSource(std::string_view path) {
  CCommonTraceWriter* const writer = Writer();
  TRACE_SOURCE* node = nullptr;  // null stands for the root
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find_first_of("\\/", pos);
    if (end == std::string_view::npos) end = path.size();
    if (end > pos) {
      const std::u16string key = Utf16(path.substr(pos, end - pos));
      TRACE_SOURCE* child = writer->GetSource(key.c_str(), node);
      if (child == nullptr) return nullptr;  // no source table
      // An unknown key gives back the parent: below the root that is the
      // node itself, at the top the root (the one source with id 0).
      const bool unknown = node != nullptr ? child == node : writer->GetSourceId(child) == 0;
      node = child;
      if (unknown) break;
    }
    pos = end + 1;
  }
  // An empty path names the root.
  return node != nullptr ? node : writer->GetSource(u"", nullptr);
}

// The key path of a source id, e.g. u"PLT\\PMP"; empty when no source is in
// use under that id.
inline std::u16string SourcePath(std::uint32_t id) {
  char16_t* path = nullptr;
  Writer()->GetSourcePath(id, &path);
  if (path == nullptr) return {};
  std::u16string out(path);
  std::free(path);
  return out;
}

namespace detail {

// The source table of the machine-wide configuration starts with a change
// counter, 132 bytes before its first slot (the root, whose address the
// lookups hand out). The layout of the table is shared by every process and
// by the stored file, so it does not change.
inline constexpr std::size_t kChangeCounterBeforeRoot = 132;

// Where call sites read the counter while there is no source table: it never
// moves, so they look up once (and find nothing, as there is nothing to find).
inline const std::uint32_t kNoTableCount = 0;

inline std::uint32_t LoadCount(const std::uint32_t* counter) noexcept {
#if defined(__GNUC__)
  // Other processes move the counter; acquire, so that a look-up made after
  // reading it sees at least the tree of that moment.
  return __atomic_load_n(counter, __ATOMIC_ACQUIRE);
#else
  return *static_cast<const volatile std::uint32_t*>(counter);
#endif
}

// The change counter of the process's source table. The root is the one
// source that every key not held below it yields, so the first two equal
// results of lookups with distinct keys are the root, whatever children
// exist.
inline const std::uint32_t* LocateChangeCounter() {
  CCommonTraceWriter* const writer = Writer();
  TRACE_SOURCE* previous = nullptr;
  for (char16_t c = 1; c < 0x80; ++c) {
    const char16_t key[] = {c, 0};
    TRACE_SOURCE* const found = writer->GetSource(key, nullptr);
    if (found == nullptr) return &kNoTableCount;
    if (found == previous) {
      return reinterpret_cast<const std::uint32_t*>(reinterpret_cast<const unsigned char*>(found) -
                                                    kChangeCounterBeforeRoot);
    }
    previous = found;
  }
  return &kNoTableCount;
}

inline const std::uint32_t* ChangeCounter() {
  // Located once: the table stays where it is for the life of the process.
  static const std::uint32_t* const counter = LocateChangeCounter();
  return counter;
}

// What one call site keeps: its source, and the counter value it was looked
// up under. Constant-initialised, so a call site needs no guard of its own.
struct SourceCache {
  std::atomic<const std::uint32_t*> counter{&kNoTableCount};
  std::atomic<std::uint32_t> seen{1};  // differs from every starting counter: look up first
  std::atomic<TRACE_SOURCE*> source{nullptr};
};

#if defined(__GNUC__)
__attribute__((noinline, cold))
#endif
inline TRACE_SOURCE* FindSourceAgain(SourceCache& cache, std::string_view path) {
  const std::uint32_t* const counter = ChangeCounter();
  // Read before the look-up: a change that comes during it moves the counter
  // past this value, and the next call looks again.
  const std::uint32_t before = LoadCount(counter);
  TRACE_SOURCE* const source = FindSource(path);
  cache.source.store(source, std::memory_order_relaxed);
  cache.counter.store(counter, std::memory_order_relaxed);
  cache.seen.store(before, std::memory_order_release);
  return source;
}

// The call site's source: one load of the counter and one compare while the
// tree is unchanged.
inline TRACE_SOURCE* CachedSource(SourceCache& cache, std::string_view path) {
  const std::uint32_t now = LoadCount(cache.counter.load(std::memory_order_relaxed));
  if (now != cache.seen.load(std::memory_order_acquire)) return FindSourceAgain(cache, path);
  return cache.source.load(std::memory_order_relaxed);
}

}  // namespace detail

// The object value of a record: a pointer's address, or an integer.
template <typename T>
inline std::uintptr_t ObjectValue(T value) noexcept {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<std::uintptr_t>(value);
  } else if constexpr (std::is_null_pointer_v<T>) {
    return 0;
  } else {
    return static_cast<std::uintptr_t>(value);
  }
}

namespace detail {

inline void Emit(TRACE_SOURCE* source, std::uint32_t level, std::uintptr_t object,
                 std::int32_t line, const char* file, const char* function,
                 const char16_t* message) {
  const std::u16string file16 = Utf16(file != nullptr ? file : "");
  const std::u16string function16 = Utf16(function != nullptr ? function : "");
  Writer()->Trace(source, level, object, line, file16.c_str(), function16.c_str(),
                  message != nullptr ? message : u"");
}

inline void Emit(TRACE_SOURCE* source, std::uint32_t level, std::uintptr_t object,
                 std::int32_t line, const char* file, const char* function,
                 const std::u16string& message) {
  Emit(source, level, object, line, file, function, message.c_str());
}

#if defined(__GNUC__)
__attribute__((format(printf, 7, 8)))
#endif
inline void Emit(TRACE_SOURCE* source, std::uint32_t level, std::uintptr_t object,
                 std::int32_t line, const char* file, const char* function,
                 const char* format, ...) {
  // Most messages fit the stack buffer: one formatting pass, no allocation.
  char small[512];
  std::string large;
  const char* text = "";
  std::size_t length = 0;
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
      text = small;
      length = static_cast<std::size_t>(n);
    } else if (n >= 0) {
      large.resize(static_cast<std::size_t>(n) + 1);
      std::vsnprintf(large.data(), large.size(), format, again);
      large.resize(static_cast<std::size_t>(n));
      text = large.c_str();
      length = large.size();
    }
    va_end(again);
  }
  Emit(source, level, object, line, file, function, Utf16(std::string_view(text, length)));
}

}  // namespace detail
}  // namespace commontracer

// True when the level is enabled for the source of the path; the source is
// looked up again only when the source table has changed.
#define CT_ENABLED(path, level)                                                    \
  ([&]() -> bool {                                                                 \
    static ::commontracer::detail::SourceCache ct_cache_;                          \
    return ::commontracer::Writer()->IsLevelEnabled(                               \
        ::commontracer::detail::CachedSource(ct_cache_, (path)), (level));         \
  }())

// Traces a record for the source of the path at the level, with an object
// value, when that level is enabled. The message is a printf-style UTF-8
// format with its arguments, or a UTF-16 string (const char16_t* or
// std::u16string) taken as it stands.
#define CT_TRACE_OBJ(object, path, level, ...)                                          \
  do {                                                                                  \
    static ::commontracer::detail::SourceCache ct_cache_;                               \
    TRACE_SOURCE* const ct_source_ = ::commontracer::detail::CachedSource(ct_cache_, (path)); \
    const std::uint32_t ct_level_ = (level);                                            \
    if (::commontracer::Writer()->IsLevelEnabled(ct_source_, ct_level_)) {              \
      ::commontracer::detail::Emit(ct_source_, ct_level_,                               \
                                   ::commontracer::ObjectValue(object), __LINE__,       \
                                   __FILE__, __func__, __VA_ARGS__);                    \
    }                                                                                   \
  } while (0)

#define CT_TRACE(path, level, ...) CT_TRACE_OBJ(0, path, level, __VA_ARGS__)

#define CT_ERROR(path, ...) CT_TRACE(path, TRACE_LEVEL_ERROR, __VA_ARGS__)
#define CT_WARNING(path, ...) CT_TRACE(path, TRACE_LEVEL_WARNING, __VA_ARGS__)
#define CT_INFO(path, ...) CT_TRACE(path, TRACE_LEVEL_INFO, __VA_ARGS__)
#define CT_CALL(path, ...) CT_TRACE(path, TRACE_LEVEL_CALL, __VA_ARGS__)
#define CT_DEBUG(path, ...) CT_TRACE(path, TRACE_LEVEL_DEBUG, __VA_ARGS__)
#define CT_HISTORY(path, ...) CT_TRACE(path, TRACE_LEVEL_HISTORY, __VA_ARGS__)
