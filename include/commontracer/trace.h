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
// A record is built without touching the heap for ordinary messages: the
// message is formatted and converted on the stack, and each call site
// converts its file and function names once, at its first record.
//
// Compile-time switch: CT_ACTIVE_LEVEL, defined before this header is
// included (e.g. -DCT_ACTIVE_LEVEL=CT_LEVEL_INFO), is the most detailed level
// compiled in. Calls at a level above it (Call, Debug and History for Info)
// are removed entirely: their arguments are not evaluated and the call costs
// nothing. CT_LEVEL_OFF removes every call; by default every level stays.
//
// A source is named by its path of keys, separated by '\' or '/'. A key that
// the source table does not hold stops the walk: the record then belongs to
// the nearest known ancestor, whose levels apply (the root when none is
// known), just as the library's own lookup falls back to the parent.
#pragma once

#include <commontracer/commontracer.h>

#if defined(__cplusplus) && __cplusplus >= 201703L  // else commontracer.h said why

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Work a call site does once (or seldom) stays out of line, so that a call
// whose level is off stays small; printf-style checks of the formats.
#if defined(__GNUC__)
#define CT_COLD_ __attribute__((noinline, cold))
#define CT_NOINLINE_ __attribute__((noinline))
#define CT_PRINTF_(fmt, first) __attribute__((format(printf, fmt, first)))
#else
#define CT_COLD_
#define CT_NOINLINE_
#define CT_PRINTF_(fmt, first)
#endif

// A call site's cache of its source is constant-initialised, so that the
// call needs no guard of its own; where the compiler can check that, it does.
#if defined(__cpp_constinit)
#define CT_CONSTINIT_ constinit
#else
#define CT_CONSTINIT_
#endif

// Level values for the preprocessor: CT_ACTIVE_LEVEL is compared with them.
#define CT_LEVEL_OFF 0u
#define CT_LEVEL_ERROR 1u
#define CT_LEVEL_WARNING 2u
#define CT_LEVEL_INFO 4u
#define CT_LEVEL_CALL 8u
#define CT_LEVEL_DEBUG 16u
#define CT_LEVEL_HISTORY 32u
#define CT_LEVEL_ALL 0xFFFFFFFFu
#ifndef CT_ACTIVE_LEVEL
#define CT_ACTIVE_LEVEL CT_LEVEL_ALL
#endif

namespace commontracer {

// The process's trace writer (the library creates it at the first call).
inline CCommonTraceWriter* Writer() noexcept {
  static CCommonTraceWriter* const writer = GetTraceWriter();
  return writer;
}

namespace detail {

// The sequence that starts at p[i] (a byte of 0x80 or more, i < n): its
// length with the character in *cp, or 0 when the bytes there are no
// character (a stray or missing byte, an overlong form, a surrogate or a
// value past U+10FFFF).
inline std::size_t Utf8Sequence(const unsigned char* p, std::size_t n, std::size_t i, char32_t* cp) noexcept {
  const unsigned char b = p[i];
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2, c = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3, c = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4, c = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[i + k] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[i + k] & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return len;
}

// UTF-8 to UTF-16 into out, which has room for text.size() + 1 units (a
// sequence of n bytes never gives more than n units); zero-terminated.
// Returns the number of units. Each byte that is not part of a valid
// sequence becomes U+FFFD, so no text is lost or cut for its characters.
inline std::size_t Utf16Into(std::string_view text, char16_t* out) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  char16_t* o = out;
  while (i < n) {
#if defined(__SSE2__)
    // ASCII, the common text, sixteen bytes at a time (each byte widened
    // with a zero byte), then eight.
    while (i + 16 <= n) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      if (_mm_movemask_epi8(block) != 0) break;
      const __m128i zero = _mm_setzero_si128();
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_unpacklo_epi8(block, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 8), _mm_unpackhi_epi8(block, zero));
      o += 16;
      i += 16;
    }
#endif
    // ASCII, the common text, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t block;
      std::memcpy(&block, p + i, 8);
      if ((block & 0x8080808080808080ull) != 0) break;
      for (std::size_t k = 0; k < 8; ++k) o[k] = static_cast<char16_t>(p[i + k]);
      o += 8;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      *o++ = static_cast<char16_t>(b);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = Utf8Sequence(p, n, i, &cp);
    if (len == 0) {
      *o++ = u'\uFFFD';
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      *o++ = static_cast<char16_t>(0xD800 + (cp >> 10));
      *o++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      *o++ = static_cast<char16_t>(cp);
    }
    i += len;
  }
  *o = 0;
  return static_cast<std::size_t>(o - out);
}

// A UTF-16 copy of a UTF-8 text, on the stack when it is short.
class Utf16Text {
 public:
  static constexpr std::size_t kInline = 512;
  explicit Utf16Text(std::string_view text) {
    char16_t* out = m_inline;
    if (text.size() >= kInline) {
      m_heap.reset(new char16_t[text.size() + 1]);
      out = m_heap.get();
    }
    Utf16Into(text, out);
    m_text = out;
  }
  Utf16Text(const Utf16Text&) = delete;
  Utf16Text& operator=(const Utf16Text&) = delete;
  const char16_t* c_str() const noexcept { return m_text; }

 private:
  char16_t m_inline[kInline];
  std::unique_ptr<char16_t[]> m_heap;
  const char16_t* m_text;
};

}  // namespace detail

// UTF-8 to UTF-16. Each byte that is not part of a valid sequence becomes
// U+FFFD, so no text is lost or cut for its characters.
inline std::u16string Utf16(std::string_view text) {
  std::u16string out(text.size(), u'\0');
  out.resize(detail::Utf16Into(text, out.data()));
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
// lookups hand out), and the bitmap of the slots in use right after it. The
// layout of the table is shared by every process and by the stored file, so
// it does not change.
inline constexpr std::size_t kChangeCounterBeforeRoot = 132;
inline constexpr std::size_t kBitmapAfterCounter = 4;  // bit (i mod 32) of word (i div 32): slot i in use
inline constexpr std::size_t kSlotSize = 160;
inline constexpr std::size_t kSlotCount = 1024;
// What says which source a slot holds: its key (four UTF-16 units, read as
// two 32-bit words) and the slot index of its parent.
inline constexpr std::size_t kSlotKeyOffset = 8;
inline constexpr std::size_t kSlotParentOffset = 148;

// Where call sites read the counter while there is no source table: it never
// moves, so they look up once (and find nothing, as there is nothing to find).
inline const std::uint32_t kNoTableCount = 0;
// What a call site checks while it has no source: a slot of zeros, which
// never changes and is always in use.
alignas(8) inline const std::uint32_t kNoSlot[kSlotSize / 4] = {};
inline const std::uint32_t kEveryBit = 0xFFFFFFFFu;

// The slot's key is read in one load where the target has 64-bit words,
// else in two. It lies 8-byte aligned in the area (the slots start at
// offset 152 of a mapped page), and in kNoSlot.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__aarch64__))
#define CT_KEY_WORDS_ 1
using KeyWord = std::uint64_t;
#else
#define CT_KEY_WORDS_ 2
using KeyWord = std::uint32_t;
#endif

template <typename Word>
inline Word LoadAt(const void* base, std::size_t offset) noexcept {
  const Word* const word = reinterpret_cast<const Word*>(static_cast<const unsigned char*>(base) + offset);
#if defined(__GNUC__)
  return __atomic_load_n(word, __ATOMIC_RELAXED);
#else
  return *static_cast<const volatile Word*>(word);
#endif
}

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

// What one call site keeps: its source, the counter value it was looked up
// under, and what its slot held then (key, parent, in-use bit). Not every
// editor of the table moves the counter (it is this library's own device),
// but one that gives the slot to another source changes what it holds.
// Constant-initialised, so a call site needs no guard of its own.
struct SourceCache {
  std::atomic<const std::uint32_t*> counter{&kNoTableCount};
  std::atomic<std::uint32_t> seen{1};  // differs from every starting counter: look up first
  std::atomic<std::uint32_t> parent{0};
  std::atomic<const std::uint32_t*> slot{kNoSlot};  // the source's slot, kNoSlot for none
  std::atomic<TRACE_SOURCE*> source{nullptr};
  std::atomic<KeyWord> key[CT_KEY_WORDS_]{};
  std::atomic<const std::uint32_t*> in_use{&kEveryBit};
  std::atomic<std::uint32_t> in_use_bit{0};
};

// Whether the slot or the counter differs from what the call site kept:
// bitwise, not short-circuit, so that the whole test takes one branch.
inline bool Changed(const SourceCache& cache) noexcept {
  const std::uint32_t* const slot = cache.slot.load(std::memory_order_relaxed);
  const std::uint32_t* const in_use = cache.in_use.load(std::memory_order_relaxed);
  KeyWord key = 0;
  for (std::size_t i = 0; i < CT_KEY_WORDS_; ++i)
    key |= LoadAt<KeyWord>(slot, kSlotKeyOffset + i * sizeof(KeyWord)) ^
           cache.key[i].load(std::memory_order_relaxed);
  const std::uint32_t rest =
      (LoadCount(cache.counter.load(std::memory_order_relaxed)) ^
       cache.seen.load(std::memory_order_acquire)) |
      (LoadAt<std::uint32_t>(slot, kSlotParentOffset) ^ cache.parent.load(std::memory_order_relaxed)) |
      (~LoadAt<std::uint32_t>(in_use, 0) & cache.in_use_bit.load(std::memory_order_relaxed));
  return (key | rest) != 0;
}

// Takes down what the slot of a source holds now.
inline void KeepSlot(SourceCache& cache, const std::uint32_t* counter, TRACE_SOURCE* source) noexcept {
  const std::uint32_t* const slot =
      source != nullptr ? reinterpret_cast<const std::uint32_t*>(source) : kNoSlot;
  const std::uint32_t* in_use = &kEveryBit;
  std::uint32_t bit = 0;
  const std::uintptr_t offset = reinterpret_cast<std::uintptr_t>(slot) -
                                reinterpret_cast<std::uintptr_t>(counter) - kChangeCounterBeforeRoot;
  // A source outside the table the counter belongs to has no bit to test.
  if (counter != &kNoTableCount && offset < kSlotSize * kSlotCount && offset % kSlotSize == 0) {
    const std::size_t index = offset / kSlotSize;
    in_use = reinterpret_cast<const std::uint32_t*>(reinterpret_cast<const unsigned char*>(counter) +
                                                    kBitmapAfterCounter) +
             index / 32;
    bit = 1u << (index % 32);
  }
  cache.source.store(source, std::memory_order_relaxed);
  cache.slot.store(slot, std::memory_order_relaxed);
  cache.in_use.store(in_use, std::memory_order_relaxed);
  cache.in_use_bit.store(bit, std::memory_order_relaxed);
  for (std::size_t i = 0; i < CT_KEY_WORDS_; ++i)
    cache.key[i].store(LoadAt<KeyWord>(slot, kSlotKeyOffset + i * sizeof(KeyWord)),
                       std::memory_order_relaxed);
  cache.parent.store(LoadAt<std::uint32_t>(slot, kSlotParentOffset), std::memory_order_relaxed);
  cache.counter.store(counter, std::memory_order_relaxed);
}

inline CT_COLD_ TRACE_SOURCE* FindSourceAgain(SourceCache& cache, std::string_view path) {
  const std::uint32_t* const counter = ChangeCounter();
  // Read before the look-up: a change that comes during it moves the counter
  // past this value, and the next call looks again.
  const std::uint32_t before = LoadCount(counter);
  TRACE_SOURCE* const source = FindSource(path);
  KeepSlot(cache, counter, source);
  // An editor that leaves the counter may have given the slot to another
  // source between the look-up and the reading of the slot: a second
  // look-up that ends in the same slot shows that what was read is the
  // source of the path. Otherwise keep a value the counter has just left,
  // so that the next call looks again.
  const bool same = FindSource(path) == source;
  cache.seen.store(same ? before : before - 1, std::memory_order_release);
  if (same && Changed(cache)) cache.seen.store(before - 1, std::memory_order_release);
  return source;
}

// The call site's source: while the tree is unchanged, a load and a compare
// of the counter and of the slot's key, parent and in-use bit.
inline TRACE_SOURCE* CachedSource(SourceCache& cache, std::string_view path) {
  if (Changed(cache)) return FindSourceAgain(cache, path);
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

// Memory of whole cache lines of its own, for what every record of a call
// site reads: a line shared with anything another thread writes (the heap
// puts small blocks of every thread side by side) would be taken from this
// thread's cache each time.
inline constexpr std::size_t kCacheLine = 64;
inline void* NewLines(std::size_t nBytes) {
  return ::operator new ((nBytes + kCacheLine - 1) / kCacheLine * kCacheLine, std::align_val_t{kCacheLine});
}
inline void DeleteLines(void* block) noexcept {
  if (block != nullptr) ::operator delete (block, std::align_val_t{kCacheLine});
}

// The file and function names of a call site in UTF-16, made at its first
// record and kept for the life of the program: call sites are static, and a
// record traced from a static destructor must still find them.
struct SiteTexts {
  const char16_t* file;
  const char16_t* function;
};

struct ParsedFormat;

// What a call site keeps; constant-initialised, so it needs no guard: its
// texts, and its format taken apart (see ParsedFormat).
struct SiteCache {
  std::atomic<const SiteTexts*> texts{nullptr};
  std::atomic<const ParsedFormat*> format{nullptr};
  std::atomic<bool> varying{false};
};

inline CT_COLD_ const SiteTexts* MakeSiteTexts(SiteCache& cache, const char* file, const char* function) {
  const std::string_view file8(file != nullptr ? file : "");
  const std::string_view function8(function != nullptr ? function : "");
  // The two texts right after their pointers, in one block (a UTF-8 text
  // never gives more units than it has bytes).
  void* const block = NewLines(sizeof(SiteTexts) + (file8.size() + function8.size() + 2) * sizeof(char16_t));
  auto* const file16 = reinterpret_cast<char16_t*>(static_cast<unsigned char*>(block) + sizeof(SiteTexts));
  char16_t* const function16 = file16 + file8.size() + 1;
  Utf16Into(file8, file16);
  Utf16Into(function8, function16);
  auto* const texts = ::new (block) SiteTexts{file16, function16};
  const SiteTexts* first = nullptr;
  if (!cache.texts.compare_exchange_strong(first, texts, std::memory_order_acq_rel)) {
    DeleteLines(block);  // another thread was first: its copy stays, ours goes
    return first;
  }
  return texts;
}

inline const SiteTexts& Site(SiteCache& cache, const char* file, const char* function) {
  const SiteTexts* texts = cache.texts.load(std::memory_order_acquire);
  return texts != nullptr ? *texts : *MakeSiteTexts(cache, file, function);
}

inline void Emit(TRACE_SOURCE* source, std::uint32_t level, std::uintptr_t object, std::int32_t line,
                 const SiteTexts& site, const char16_t* message) {
  Writer()->Trace(source, level, object, line, site.file, site.function, message != nullptr ? message : u"");
}

inline void Emit(TRACE_SOURCE* source, std::uint32_t level, std::uintptr_t object, std::int32_t line,
                 const SiteTexts& site, const std::u16string& message) {
  Emit(source, level, object, line, site, message.c_str());
}

// The length modifier at f (none: 0, l: 1, ll: 2, z: 3); f is moved past it.
inline int LengthModifier(const char*& f) noexcept {
  if (*f == 'z') {
    ++f;
    return 3;
  }
  int n = 0;
  while (n < 2 && *f == 'l') {
    ++f;
    ++n;
  }
  return n;
}

// The next argument of an integer conversion (d i u x X; length 0, l: 1,
// ll: 2, z: 3) as its magnitude, and whether it is negative.
inline unsigned long long IntegerArgument(va_list* args, char conversion, int nLong,
                                          bool* negative) noexcept {
  *negative = false;
  if (conversion == 'd' || conversion == 'i') {
    const long long v = nLong == 0   ? va_arg(*args, int)
                        : nLong == 1 ? va_arg(*args, long)
                        : nLong == 2 ? va_arg(*args, long long)
                                     : static_cast<long long>(va_arg(*args, std::make_signed_t<std::size_t>));
    *negative = v < 0;
    // Negated unsigned: the most negative value has no positive twin.
    return *negative ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  }
  return nLong == 0   ? va_arg(*args, unsigned)
         : nLong == 1 ? va_arg(*args, unsigned long)
         : nLong == 2 ? va_arg(*args, unsigned long long)
                      : va_arg(*args, std::size_t);
}

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The pairs again in the unit of the text, so that a pair is one copy.
template <typename Unit>
struct DigitPairsIn {
  Unit units[200];
  constexpr DigitPairsIn() : units() {
    for (int i = 0; i < 200; ++i) units[i] = static_cast<Unit>(kDigitPairs[i]);
  }
};
template <typename Unit>
inline constexpr DigitPairsIn<Unit> kDigitPairsIn{};

// The decimal digits of value, written backwards ending before end; returns
// where they start. Two digits per step, in 32 bits where the value fits.
template <typename Unit, typename Unsigned>
inline Unit* DecimalBefore(Unit* end, Unsigned value) noexcept {
  while (value >= 100) {
    const auto pair = static_cast<unsigned>(value % 100) * 2;
    value /= 100;
    end -= 2;
    std::memcpy(end, &kDigitPairsIn<Unit>.units[pair], 2 * sizeof(Unit));
  }
  if (value >= 10) {
    end -= 2;
    std::memcpy(end, &kDigitPairsIn<Unit>.units[static_cast<unsigned>(value) * 2], 2 * sizeof(Unit));
  } else {
    *--end = static_cast<Unit>('0' + static_cast<unsigned>(value));
  }
  return end;
}

// The text of an integer conversion of the next argument, written backwards
// ending before end (room for 21 units); returns where it starts.
template <typename Unit>
inline Unit* IntegerBefore(Unit* end, va_list* args, char conversion, int nLong) noexcept {
  bool negative = false;
  unsigned long long value = IntegerArgument(args, conversion, nLong, &negative);
  Unit* d = end;
  if (conversion == 'x' || conversion == 'X') {
    const char* const hex = conversion == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
    do {
      *--d = static_cast<Unit>(hex[value & 15]);
      value >>= 4;
    } while (value != 0);
  } else if (value <= 0xFFFFFFFFu) {
    d = DecimalBefore(d, static_cast<std::uint32_t>(value));
  } else {
    d = DecimalBefore(d, value);
  }
  if (negative) *--d = static_cast<Unit>('-');
  return d;
}

// printf for the plain conversions most messages use: %d %i %u %x %X
// (with l, ll or z), %s, %c and %%, without flags, width or precision. The
// result is the one vsnprintf gives; -1 for any other format, a null
// string or a text that does not fit size - 1 bytes (vsnprintf then does it).
inline int QuickFormatFrom(char* out, std::size_t size, const char* format, va_list* args) noexcept {
  char* o = out;
  char* const end = out + size - 1;
  for (const char* f = format;; ++f) {
    // The text up to the next conversion, at once.
    const char* percent = std::strchr(f, '%');
    const std::size_t nText = percent != nullptr ? static_cast<std::size_t>(percent - f) : std::strlen(f);
    if (static_cast<std::size_t>(end - o) < nText) return -1;
    std::memcpy(o, f, nText);
    o += nText;
    if (percent == nullptr) break;
    f = percent + 1;
    const int nLong = LengthModifier(f);
    const char conversion = *f;
    if (conversion == '%' && nLong == 0) {
      if (o == end) return -1;
      *o++ = '%';
    } else if (conversion == 's' && nLong == 0) {
      const char* text = va_arg(*args, const char*);
      if (text == nullptr) return -1;
      const std::size_t nArg = std::strlen(text);
      if (static_cast<std::size_t>(end - o) < nArg) return -1;
      std::memcpy(o, text, nArg);
      o += nArg;
    } else if (conversion == 'c' && nLong == 0) {
      if (o == end) return -1;
      *o++ = static_cast<char>(va_arg(*args, int));
    } else if (conversion == 'd' || conversion == 'i' || conversion == 'u' || conversion == 'x' ||
               conversion == 'X') {
      char digits[24];
      char* const d = IntegerBefore(digits + sizeof digits, args, conversion, nLong);
      const auto n = static_cast<std::size_t>(digits + sizeof digits - d);
      if (static_cast<std::size_t>(end - o) < n) return -1;
      std::memcpy(o, d, n);
      o += n;
    } else {
      return -1;
    }
  }
  *o = 0;
  return static_cast<int>(o - out);
}

// The same on the caller's arguments, which it leaves as they were.
inline int QuickFormat(char* out, std::size_t size, const char* format, va_list args) noexcept {
  va_list copy;
  va_copy(copy, args);
  const int n = QuickFormatFrom(out, size, format, &copy);
  va_end(copy);
  return n;
}

// Whether a UTF-8 text is whole characters only: then its conversion does
// not depend on what stands before or after it.
inline bool WholeUtf8(std::string_view text) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = Utf8Sequence(p, n, i, &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// How many decimal digits value has: four per step, so that the common
// small values take one to four compares.
template <typename Unsigned>
inline unsigned DecimalDigits(Unsigned value) noexcept {
  for (unsigned n = 1;; n += 4) {
    if (value < 10) return n;
    if (value < 100) return n + 1;
    if (value < 1000) return n + 2;
    if (value < 10000) return n + 3;
    value /= 10000;
  }
}

// What a printf conversion reads of an argument, once the ellipsis has
// promoted it: an integer of 32 or of 64 bits, or a pointer to chars.
enum class ArgClass : unsigned char { kOther, kInteger32, kInteger64, kText };

template <typename T>
constexpr ArgClass ArgClassOf() noexcept {
  using D = std::decay_t<T>;
  if constexpr (std::is_enum_v<D>) {
    return ArgClassOf<std::underlying_type_t<D>>();
  } else if constexpr (std::is_integral_v<D>) {
    using Promoted = decltype(+std::declval<D>());
    return sizeof(Promoted) == 4   ? ArgClass::kInteger32
           : sizeof(Promoted) == 8 ? ArgClass::kInteger64
                                   : ArgClass::kOther;
  } else if constexpr (std::is_pointer_v<D>) {
    using Pointee = std::remove_cv_t<std::remove_pointer_t<D>>;
    return std::is_same_v<Pointee, char> || std::is_same_v<Pointee, signed char> ||
                   std::is_same_v<Pointee, unsigned char>
               ? ArgClass::kText
               : ArgClass::kOther;
  } else {
    return ArgClass::kOther;
  }
}

// Units a formatted text may write past the size it was given: literals are
// copied in whole blocks of eight.
inline constexpr std::size_t kFormatSlack = 8;

// A printf format taken apart once per call site: its literal text already
// in UTF-16, and the plain conversions between (those QuickFormat takes, %c
// aside), each with the size of its argument. A record then costs no scan
// of the format and no conversion of its fixed text.
struct alignas(kCacheLine) ParsedFormat {
  enum Kind : unsigned char {
    kString,
    kSigned32,
    kSigned64,
    kUnsigned32,
    kUnsigned64,
    kHexLower32,
    kHexLower64,
    kHexUpper32,
    kHexUpper64,
    kEnd,  // no conversion: the format ends after the literal
  };
  // A literal (perhaps empty) and the conversion after it: a record's text
  // takes one step per conversion, and one for the end.
  struct Step {
    const char16_t* text;  // into texts
    std::uint32_t count;   // its units
    Kind kind;
  };
  // The steps, the literals one after the other (with kFormatSlack zero
  // units after them, so that each can be read in whole blocks of eight)
  // and the format, in one block of cache lines of its own (see NewLines).
  const Step* steps = nullptr;
  const char* source = "";  // the format, compared with the one of each call
  bool usable = false;      // false: the general path formats it
  // The most units a text of the format can have (without the terminator);
  // the largest size_t when a string makes it unbounded.
  std::size_t longest = 0;

  // What a conversion of the kind reads.
  static ArgClass ClassOf(Kind kind) noexcept {
    switch (kind) {
      case kString: return ArgClass::kText;
      case kSigned32:
      case kUnsigned32:
      case kHexLower32:
      case kHexUpper32: return ArgClass::kInteger32;
      case kSigned64:
      case kUnsigned64:
      case kHexLower64:
      case kHexUpper64: return ArgClass::kInteger64;
      default: return ArgClass::kOther;
    }
  }

  // The most units an argument of the kind can give.
  static std::size_t LongestOf(Kind kind) noexcept {
    switch (kind) {
      case kSigned32: return 11;  // -2147483648
      case kUnsigned32: return 10;
      case kSigned64: return 20;  // -9223372036854775808
      case kUnsigned64: return 20;
      case kHexLower32:
      case kHexUpper32: return 8;
      case kHexLower64:
      case kHexUpper64: return 16;
      default: return static_cast<std::size_t>(-1);
    }
  }

  // The kind of an integer conversion (d i u x X) with its length modifier
  // (0, l: 1, ll: 2, z: 3): by the size of the argument it reads.
  static Kind IntegerKind(char conversion, int nLong) noexcept {
    const std::size_t size = nLong == 0   ? sizeof(int)
                             : nLong == 1 ? sizeof(long)
                             : nLong == 2 ? sizeof(long long)
                                          : sizeof(std::size_t);
    const bool wide = size > 4;
    switch (conversion) {
      case 'd':
      case 'i': return wide ? kSigned64 : kSigned32;
      case 'u': return wide ? kUnsigned64 : kUnsigned32;
      case 'x': return wide ? kHexLower64 : kHexLower32;
      default: return wide ? kHexUpper64 : kHexUpper32;
    }
  }

  explicit ParsedFormat(const char* format) {
    static_assert(sizeof(int) == 4 && sizeof(long long) == 8, "the kinds name 32- and 64-bit arguments");
    std::u16string texts;
    std::vector<Step> parsed;
    std::vector<std::size_t> offsets;  // of each step's literal in texts
    usable = Parse(format, texts, parsed, offsets);
    texts.append(kFormatSlack, u'\0');
    const std::size_t nFormat = std::strlen(format) + 1;
    const std::size_t nSteps = parsed.size() * sizeof(Step);
    const std::size_t nTexts = texts.size() * sizeof(char16_t);
    m_block = NewLines(nSteps + nTexts + nFormat);
    auto* const bytes = static_cast<unsigned char*>(m_block);
    auto* const texts16 = reinterpret_cast<char16_t*>(bytes + nSteps);
    std::memcpy(texts16, texts.data(), nTexts);
    std::memcpy(bytes + nSteps + nTexts, format, nFormat);
    source = reinterpret_cast<const char*>(bytes + nSteps + nTexts);
    auto* const kept = reinterpret_cast<Step*>(bytes);
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      kept[i] = parsed[i];
      kept[i].text = texts16 + offsets[i];
    }
    steps = kept;
    constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);
    auto add = [](std::size_t a, std::size_t b) { return b > kUnbounded - a ? kUnbounded : a + b; };
    for (const Step& step : parsed) {
      longest = add(add(longest, step.count), step.kind == kEnd ? 0 : LongestOf(step.kind));
    }
  }
  ~ParsedFormat() { DeleteLines(m_block); }
  ParsedFormat(const ParsedFormat&) = delete;
  ParsedFormat& operator=(const ParsedFormat&) = delete;

 private:
  void* m_block = nullptr;

  // The steps of a plain format (their texts not placed yet) and each one's
  // literal's offset in texts; false when the format is not plain.
  static bool Parse(const char* format, std::u16string& texts, std::vector<Step>& steps,
                    std::vector<std::size_t>& offsets) {
    std::string literal;
    // The literal so far and the conversion after it as the next step.
    auto step = [&texts, &steps, &offsets, &literal](Kind kind) -> bool {
      if (!WholeUtf8(literal)) return false;
      const std::size_t offset = texts.size();
      if (!literal.empty()) texts += Utf16Text(literal).c_str();
      offsets.push_back(offset);
      steps.push_back({nullptr, static_cast<std::uint32_t>(texts.size() - offset), kind});
      literal.clear();
      return true;
    };
    for (const char* f = format; *f != 0; ++f) {
      if (*f != '%') {
        literal += *f;
        continue;
      }
      ++f;
      const int length = LengthModifier(f);
      const char conversion = *f;
      if (conversion == '%' && length == 0) {
        literal += '%';
      } else if (conversion == 's' && length == 0) {
        if (!step(kString)) return false;
      } else if (conversion == 'd' || conversion == 'i' || conversion == 'u' || conversion == 'x' ||
                 conversion == 'X') {
        if (!step(IntegerKind(conversion, length))) return false;
      } else {
        return false;  // anything else (a flag, a width, %c, %f, ...) is not plain
      }
    }
    return step(kEnd);
  }
};

// The decimal text of a magnitude, with a sign when negative, at o: where
// it ends, or null when it does not fit before end.
template <bool kChecked, typename Unsigned>
inline char16_t* DecimalAt(char16_t* o, const char16_t* end, Unsigned magnitude, bool negative) noexcept {
  const unsigned n = DecimalDigits(magnitude) + (negative ? 1 : 0);
  if (kChecked && static_cast<std::size_t>(end - o) < n) return nullptr;
  if (negative) *o = u'-';
  DecimalBefore(o + n, magnitude);
  return o + n;
}

template <bool kChecked, typename Unsigned>
inline char16_t* HexAt(char16_t* o, const char16_t* end, Unsigned value, const char* digits) noexcept {
  unsigned n = 1;
  for (Unsigned rest = value >> 4; rest != 0; rest >>= 4) ++n;
  if (kChecked && static_cast<std::size_t>(end - o) < n) return nullptr;
  for (char16_t* d = o + n; d != o; value >>= 4) *--d = static_cast<char16_t>(digits[value & 15]);
  return o + n;
}

// Two digits of v (below 100) at o, in one copy.
inline void DigitPairAt(char16_t* o, unsigned v) noexcept {
  std::memcpy(o, &kDigitPairsIn<char16_t>.units[v * 2], 2 * sizeof(char16_t));
}

// The decimal digits of v (below 10 000) at o; where they end. Small values
// are the common ones: a few compares, no loop.
inline char16_t* DecimalSmallAt(char16_t* o, unsigned v) noexcept {
  if (v < 100) {
    if (v < 10) {
      *o = static_cast<char16_t>(u'0' + v);
      return o + 1;
    }
    DigitPairAt(o, v);
    return o + 2;
  }
  const unsigned high = v / 100;
  const unsigned low = v % 100;
  if (v < 1000) {
    *o = static_cast<char16_t>(u'0' + high);
    DigitPairAt(o + 1, low);
    return o + 3;
  }
  DigitPairAt(o, high);
  DigitPairAt(o + 2, low);
  return o + 4;
}

// Four digits of v (below 10 000), leading zeros included.
inline void DecimalFourAt(char16_t* o, unsigned v) noexcept {
  DigitPairAt(o, v / 100);
  DigitPairAt(o + 2, v % 100);
}

// The decimal digits of v at o; where they end.
inline char16_t* Decimal32At(char16_t* o, std::uint32_t v) noexcept {
  if (v < 10000) return DecimalSmallAt(o, v);
  if (v < 100000000) {
    o = DecimalSmallAt(o, v / 10000);
    DecimalFourAt(o, v % 10000);
    return o + 4;
  }
  o = DecimalSmallAt(o, v / 100000000);
  const std::uint32_t rest = v % 100000000;
  DecimalFourAt(o, rest / 10000);
  DecimalFourAt(o + 4, rest % 10000);
  return o + 8;
}

// A 32-bit decimal conversion at o: where it ends, or null when it does not
// fit before end. Unchecked, or with room for the longest, straight on.
template <bool kChecked>
inline char16_t* Decimal32At(char16_t* o, const char16_t* end, std::uint32_t magnitude,
                             bool negative) noexcept {
  if (kChecked && static_cast<std::size_t>(end - o) < 11) return DecimalAt<true>(o, end, magnitude, negative);
  if (negative) *o++ = u'-';
  return Decimal32At(o, magnitude);
}

// The record's text of a parsed format, in UTF-16, into out (size units,
// and kFormatSlack more that it may write past them); the number of units,
// or -1 when the general path must do it (a text that does not fit size - 1
// units, a null string, or a string that could join the one before it into
// one character).
// kChecked false: the parse has shown that no text of the format can pass
// size - 1 units, and room is not looked at.
template <bool kChecked>
inline int FormatStepsFrom(const ParsedFormat& format, char16_t* out, std::size_t size,
                           const std::uint64_t* values, const ArgClass* classes, std::size_t nArgs) noexcept {
  char16_t* o = out;
  char16_t* const end = out + size - 1;
  bool afterString = false;
  std::size_t nArg = 0;
  for (const ParsedFormat::Step* step = format.steps;; ++step) {
    // Read once: the copies below could alias the step for all the
    // compiler knows.
    const std::size_t count = step->count;
    const ParsedFormat::Kind kind = step->kind;
    if (kChecked && static_cast<std::size_t>(end - o) < count) return -1;
    // Whole blocks: what they write past the literal is written over next,
    // or lies past the terminator.
    const char16_t* in = step->text;
    char16_t* const after = o + count;
    for (char16_t* d = o; d < after; d += 8, in += 8) std::memcpy(d, in, 16);
    o = after;
    if (count != 0) afterString = false;
    if (kind == ParsedFormat::kEnd) {
      *o = 0;
      return static_cast<int>(o - out);
    }
    // An argument of another size or type than the conversion reads, or
    // none: the general path does what printf does with it.
    if (nArg == nArgs || classes[nArg] != ParsedFormat::ClassOf(kind)) return -1;
    const std::uint64_t value = values[nArg++];
    switch (kind) {
      case ParsedFormat::kString: {
        const auto* text = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(value));
        if (text == nullptr) return -1;
        const std::size_t n = std::strlen(text);
        // A sequence that the string before began would be completed here.
        if (afterString && n != 0 && (static_cast<unsigned char>(text[0]) & 0xC0) == 0x80) return -1;
        if (static_cast<std::size_t>(end - o) < n) return -1;
        o += Utf16Into(std::string_view(text, n), o);
        afterString = true;
        continue;
      }
      case ParsedFormat::kSigned32: {
        const auto bits = static_cast<std::uint32_t>(value);
        const bool negative = (bits >> 31) != 0;
        // Negated unsigned: the most negative value has no positive twin.
        o = Decimal32At<kChecked>(o, end, negative ? 0u - bits : bits, negative);
        break;
      }
      case ParsedFormat::kSigned64: {
        const bool negative = (value >> 63) != 0;
        o = DecimalAt<kChecked>(o, end, negative ? 0ull - value : value, negative);
        break;
      }
      case ParsedFormat::kUnsigned32:
        o = Decimal32At<kChecked>(o, end, static_cast<std::uint32_t>(value), false);
        break;
      case ParsedFormat::kUnsigned64: o = DecimalAt<kChecked>(o, end, value, false); break;
      case ParsedFormat::kHexLower32:
        o = HexAt<kChecked>(o, end, static_cast<std::uint32_t>(value), "0123456789abcdef");
        break;
      case ParsedFormat::kHexLower64: o = HexAt<kChecked>(o, end, value, "0123456789abcdef"); break;
      case ParsedFormat::kHexUpper32:
        o = HexAt<kChecked>(o, end, static_cast<std::uint32_t>(value), "0123456789ABCDEF");
        break;
      case ParsedFormat::kHexUpper64: o = HexAt<kChecked>(o, end, value, "0123456789ABCDEF"); break;
#if defined(__GNUC__)
      default: __builtin_unreachable();  // the parse makes no other kind
#endif
    }
    if (kChecked && o == nullptr) return -1;
    afterString = false;
  }
}

// The bits of an argument as a conversion of its class reads them.
template <typename T>
inline std::uint64_t ArgBits(const T& arg) noexcept {
  using D = std::decay_t<T>;
  if constexpr (std::is_enum_v<D>) {
    return static_cast<std::uint64_t>(+static_cast<std::underlying_type_t<D>>(arg));
  } else if constexpr (std::is_integral_v<D>) {
    return static_cast<std::uint64_t>(+arg);
  } else if constexpr (ArgClassOf<T>() == ArgClass::kText) {
    // A pointer to chars, or an array of them as it decays.
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(static_cast<const void*>(arg)));
  } else {
    return 0;  // a class no conversion here reads: the general path takes it
  }
}

template <typename... Args>
inline constexpr ArgClass kArgClasses[sizeof...(Args) + 1] = {ArgClassOf<Args>()..., ArgClass::kOther};

inline int FormatParsedFrom(const ParsedFormat& format, char16_t* out, std::size_t size,
                            const std::uint64_t* values, const ArgClass* classes,
                            std::size_t nArgs) noexcept {
  return format.longest < size ? FormatStepsFrom<false>(format, out, size, values, classes, nArgs)
                               : FormatStepsFrom<true>(format, out, size, values, classes, nArgs);
}

// The record's text of a parsed format with the call's arguments, taken as
// printf would take them through its ellipsis; -1 as above.
template <typename... Args>
inline int FormatParsed(const ParsedFormat& format, char16_t* out, std::size_t size,
                        const Args&... args) noexcept {
  const std::uint64_t values[sizeof...(Args) + 1] = {ArgBits(args)..., 0};
  return FormatParsedFrom(format, out, size, values, kArgClasses<Args...>, sizeof...(Args));
}

inline CT_COLD_ const ParsedFormat* ParseFormat(SiteCache& cache, const char* format) {
  auto* parsed = new ParsedFormat(format);
  const ParsedFormat* seen = nullptr;
  if (!cache.format.compare_exchange_strong(seen, parsed, std::memory_order_acq_rel)) {
    delete parsed;  // another thread was first
    return seen;
  }
  return parsed;
}

// The call site's parse of its format, or null when the general path
// formats it.
inline const ParsedFormat* ParsedFor(SiteCache& cache, const char* format) noexcept {
  if (cache.varying.load(std::memory_order_relaxed)) return nullptr;
  const ParsedFormat* parsed = cache.format.load(std::memory_order_acquire);
  if (parsed == nullptr) {
    try {
      parsed = ParseFormat(cache, format);
    } catch (...) {
      return nullptr;  // no memory for the parse: the general path needs none
    }
  }
  // Compared by content: a format may be a buffer that the program rewrites.
  // A site whose format changes formats the general way from then on, with
  // no parse per call.
  if (std::strcmp(parsed->source, format) != 0) {
    cache.varying.store(true, std::memory_order_relaxed);
    return nullptr;
  }
  return parsed->usable ? parsed : nullptr;
}

inline void Emit(TRACE_SOURCE* source, std::uint32_t level, std::uintptr_t object, std::int32_t line,
                 SiteCache& cache, const char* file, const char* function, const char16_t* message) {
  Emit(source, level, object, line, Site(cache, file, function), message);
}

inline void Emit(TRACE_SOURCE* source, std::uint32_t level, std::uintptr_t object, std::int32_t line,
                 SiteCache& cache, const char* file, const char* function, const std::u16string& message) {
  Emit(source, level, object, line, Site(cache, file, function), message.c_str());
}

// A formatted record the general way: vsnprintf (or the quick pass for
// plain formats) into UTF-8, then UTF-16. Not marked as printf-like: the
// call site's format is checked where it is written (see FormatCheck).
inline void EmitGeneral(TRACE_SOURCE* source, std::uint32_t level, std::uintptr_t object, std::int32_t line,
                        const SiteTexts& site, const char* format, ...) {
  // Otherwise most messages still fit the stack buffers: one formatting pass
  // (the quick one for plain formats), one conversion, no allocation.
  char small[Utf16Text::kInline];
  std::string large;
  const char* text = "";
  std::size_t length = 0;
  if (format != nullptr) {
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    va_list quick;
    va_copy(quick, args);
    int n = QuickFormat(small, sizeof small, format, quick);
    va_end(quick);
    if (n < 0) n = std::vsnprintf(small, sizeof small, format, args);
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
  const Utf16Text message(std::string_view(text, length));
  Emit(source, level, object, line, site, message.c_str());
}

// A formatted record. A plain format the call site has taken apart goes
// straight to UTF-16 with the arguments as they were passed (no ellipsis in
// between); any other the general way. Out of line, as a printf-like call
// would be: a call site whose level is off stays a few instructions, and
// the sites with the same argument types share one copy.
template <typename... Args>
inline CT_NOINLINE_ void Emit(TRACE_SOURCE* source, std::uint32_t level, std::uintptr_t object,
                              std::int32_t line, SiteCache& cache, const char* file, const char* function,
                              const char* format, const Args&... args) {
  const SiteTexts& site = Site(cache, file, function);
  if (format != nullptr) {
    if (const ParsedFormat* parsed = ParsedFor(cache, format)) {
      char16_t message[Utf16Text::kInline + kFormatSlack];
      if (FormatParsed(*parsed, message, Utf16Text::kInline, args...) >= 0) {
        Emit(source, level, object, line, site, message);
        return;
      }
    }
  }
  EmitGeneral(source, level, object, line, site, format, args...);
}

// Never called: a call site's message in a call of this passes the
// compiler's printf checks (-Wformat), as a printf-like function's would.
inline void FormatCheck(const char16_t*) noexcept {}
inline void FormatCheck(const std::u16string&) noexcept {}
inline CT_PRINTF_(1, 2) void FormatCheck(const char*, ...) noexcept {}

// Whether a level is compiled in (see CT_ACTIVE_LEVEL); folded at compile
// time for a constant level.
constexpr bool Compiled([[maybe_unused]] std::uint32_t level) noexcept {
#if CT_ACTIVE_LEVEL == CT_LEVEL_ALL
  return true;
#else
  return level <= (CT_ACTIVE_LEVEL);
#endif
}

// Names the arguments of a removed call without evaluating them (it is only
// used inside sizeof), so that they raise no warning of an unused variable.
template <typename... Args>
int Unevaluated(const Args&...) noexcept;

}  // namespace detail
}  // namespace commontracer

// True when the level is compiled in (CT_ACTIVE_LEVEL) and enabled for the
// source of the path; the source is looked up again only when the source
// table has changed.
#define CT_ENABLED(path, level)                                                                              \
  ([&]() -> bool {                                                                                           \
    const std::uint32_t ct_level_ = (level);                                                                 \
    if (!::commontracer::detail::Compiled(ct_level_)) return false;                                          \
    CT_CONSTINIT_ static ::commontracer::detail::SourceCache ct_cache_;                                      \
    return ::commontracer::Writer()->IsLevelEnabled(::commontracer::detail::CachedSource(ct_cache_, (path)), \
                                                    ct_level_);                                              \
  }())

// Traces a record for the source of the path at the level, with an object
// value, when that level is compiled in (CT_ACTIVE_LEVEL) and enabled. The
// message is a printf-style UTF-8 format with its arguments, or a UTF-16
// string (const char16_t* or std::u16string) taken as it stands.
#define CT_TRACE_OBJ(object, path, level, ...)                                                             \
  do {                                                                                                     \
    const std::uint32_t ct_level_ = (level);                                                               \
    if (::commontracer::detail::Compiled(ct_level_)) {                                                     \
      CT_CONSTINIT_ static ::commontracer::detail::SourceCache ct_cache_;                                  \
      TRACE_SOURCE* const ct_source_ = ::commontracer::detail::CachedSource(ct_cache_, (path));            \
      if (::commontracer::Writer()->IsLevelEnabled(ct_source_, ct_level_)) {                               \
        static ::commontracer::detail::SiteCache ct_site_;                                                 \
        if (false) ::commontracer::detail::FormatCheck(__VA_ARGS__);                                       \
        ::commontracer::detail::Emit(ct_source_, ct_level_, ::commontracer::ObjectValue(object), __LINE__, \
                                     ct_site_, __FILE__, __func__, __VA_ARGS__);                           \
      }                                                                                                    \
    }                                                                                                      \
  } while (0)

#define CT_TRACE(path, level, ...) CT_TRACE_OBJ(0, path, level, __VA_ARGS__)

// A call removed by CT_ACTIVE_LEVEL: nothing is evaluated.
#define CT_REMOVED_(path, ...) \
  static_cast<void>(sizeof(::commontracer::detail::Unevaluated((path), __VA_ARGS__)))

#if CT_ACTIVE_LEVEL >= CT_LEVEL_ERROR
#define CT_ERROR(path, ...) CT_TRACE(path, TRACE_LEVEL_ERROR, __VA_ARGS__)
#else
#define CT_ERROR(path, ...) CT_REMOVED_(path, __VA_ARGS__)
#endif
#if CT_ACTIVE_LEVEL >= CT_LEVEL_WARNING
#define CT_WARNING(path, ...) CT_TRACE(path, TRACE_LEVEL_WARNING, __VA_ARGS__)
#else
#define CT_WARNING(path, ...) CT_REMOVED_(path, __VA_ARGS__)
#endif
#if CT_ACTIVE_LEVEL >= CT_LEVEL_INFO
#define CT_INFO(path, ...) CT_TRACE(path, TRACE_LEVEL_INFO, __VA_ARGS__)
#else
#define CT_INFO(path, ...) CT_REMOVED_(path, __VA_ARGS__)
#endif
#if CT_ACTIVE_LEVEL >= CT_LEVEL_CALL
#define CT_CALL(path, ...) CT_TRACE(path, TRACE_LEVEL_CALL, __VA_ARGS__)
#else
#define CT_CALL(path, ...) CT_REMOVED_(path, __VA_ARGS__)
#endif
#if CT_ACTIVE_LEVEL >= CT_LEVEL_DEBUG
#define CT_DEBUG(path, ...) CT_TRACE(path, TRACE_LEVEL_DEBUG, __VA_ARGS__)
#else
#define CT_DEBUG(path, ...) CT_REMOVED_(path, __VA_ARGS__)
#endif
#if CT_ACTIVE_LEVEL >= CT_LEVEL_HISTORY
#define CT_HISTORY(path, ...) CT_TRACE(path, TRACE_LEVEL_HISTORY, __VA_ARGS__)
#else
#define CT_HISTORY(path, ...) CT_REMOVED_(path, __VA_ARGS__)
#endif

#endif  // C++17
