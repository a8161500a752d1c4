#include "support/time_format.h"

#include <utility>

#include "support/calendar.h"

namespace support {
namespace {

const char* const kDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
const char* const kMonthNames[12] = {"January", "February", "March",     "April",   "May",      "June",
                                     "July",    "August",   "September", "October", "November", "December"};

class TmFormatter {
 public:
  TmFormatter(const std::tm& tm, const ZoneText& zone) : tm_(tm), zone_(zone) {}

  // False for an unknown conversion or output that does not fit.
  bool Run(const char16_t* p) {
    while (*p != 0) {
      if (*p != u'%') {
        Put(*p++);
      } else {
        ++p;
        bool alternate = false;
        if (*p == u'#') {
          alternate = true;
          ++p;
        } else if (*p == u'E' || *p == u'O') {
          ++p;  // the C locale has no alternative forms
        }
        if (*p == 0 || !Conversion(*p++, alternate)) return false;
      }
      if (out_.size() >= kFormatCapacity) return false;
    }
    return true;
  }

  std::u16string& text() { return out_; }

 private:
  void Put(char16_t c) { out_.push_back(c); }
  void Put(const char* s) {
    while (*s != 0) out_.push_back(static_cast<char16_t>(*s++));
  }
  // A number with at least `digits` digits (zero-filled), or none with '#'.
  void Num(long long v, int digits, bool alternate, char fill = '0') {
    if (v < 0) {
      Put(u'-');
      v = -v;
    }
    char buf[24];
    int n = 0;
    do {
      buf[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    if (!alternate) {
      for (int i = n; i < digits; ++i) Put(static_cast<char16_t>(fill));
    }
    while (n > 0) Put(static_cast<char16_t>(buf[--n]));
  }
  void Abbrev(const char* name) {
    for (int i = 0; i < 3 && name[i] != 0; ++i) Put(static_cast<char16_t>(name[i]));
  }
  void Sub(const char16_t* pattern) { Run(pattern); }

  long long Year() const { return static_cast<long long>(tm_.tm_year) + 1900; }
  int Hour12() const { return tm_.tm_hour % 12 == 0 ? 12 : tm_.tm_hour % 12; }

  // ISO 8601 week-based year and week number.
  void IsoWeek(long long* year, int* week) const {
    long long y = Year();
    const int wday_mon = (tm_.tm_wday + 6) % 7;  // Monday = 0
    int w = (tm_.tm_yday - wday_mon + 10) / 7;
    if (w < 1) {
      --y;
      const int prev_days = IsLeap(y) ? 366 : 365;
      w = (tm_.tm_yday + prev_days - wday_mon + 10) / 7;
    } else {
      const int days = IsLeap(y) ? 366 : 365;
      // The week belongs to the next year when it holds that year's Thursday.
      if (tm_.tm_yday - wday_mon + 3 >= days) {
        ++y;
        w = 1;
      }
    }
    *year = y;
    *week = w;
  }

  bool Conversion(char16_t c, bool alt) {
    switch (c) {
      case u'a': Abbrev(kDayNames[tm_.tm_wday]); break;
      case u'A': Put(kDayNames[tm_.tm_wday]); break;
      case u'b':
      case u'h': Abbrev(kMonthNames[tm_.tm_mon]); break;
      case u'B': Put(kMonthNames[tm_.tm_mon]); break;
      case u'c':
        if (alt) {
          Sub(u"%A, %B %#d, %Y %H:%M:%S");
        } else {
          Sub(u"%m/%d/%y %H:%M:%S");
        }
        break;
      case u'C': Num(Year() / 100, 2, alt); break;
      case u'd': Num(tm_.tm_mday, 2, alt); break;
      case u'D': Sub(u"%m/%d/%y"); break;
      case u'e': Num(tm_.tm_mday, 2, alt, ' '); break;
      case u'F': Sub(u"%Y-%m-%d"); break;
      case u'g':
      case u'G':
      case u'V': {
        long long y;
        int w;
        IsoWeek(&y, &w);
        if (c == u'V') {
          Num(w, 2, alt);
        } else if (c == u'g') {
          Num(y % 100, 2, alt);
        } else {
          Num(y, 0, alt);
        }
        break;
      }
      case u'H': Num(tm_.tm_hour, 2, alt); break;
      case u'I': Num(Hour12(), 2, alt); break;
      case u'j': Num(tm_.tm_yday + 1, 3, alt); break;
      case u'm': Num(tm_.tm_mon + 1, 2, alt); break;
      case u'M': Num(tm_.tm_min, 2, alt); break;
      case u'n': Put(u'\n'); break;
      case u'p': Put(tm_.tm_hour < 12 ? "AM" : "PM"); break;
      case u'r': Sub(u"%I:%M:%S %p"); break;
      case u'R': Sub(u"%H:%M"); break;
      case u'S': Num(tm_.tm_sec, 2, alt); break;
      case u't': Put(u'\t'); break;
      case u'T': Sub(u"%H:%M:%S"); break;
      case u'u': Num(tm_.tm_wday == 0 ? 7 : tm_.tm_wday, 1, alt); break;
      case u'U': Num((tm_.tm_yday + 7 - tm_.tm_wday) / 7, 2, alt); break;
      case u'w': Num(tm_.tm_wday, 1, alt); break;
      case u'W': Num((tm_.tm_yday + 7 - (tm_.tm_wday + 6) % 7) / 7, 2, alt); break;
      case u'x':
        if (alt) {
          Sub(u"%A, %B %#d, %Y");
        } else {
          Sub(u"%m/%d/%y");
        }
        break;
      case u'X': Sub(u"%H:%M:%S"); break;
      case u'y': Num(Year() % 100, 2, alt); break;
      case u'Y': Num(Year(), 0, alt); break;
      case u'z': {
        const int off = zone_.offset_minutes;
        Put(off < 0 ? u'-' : u'+');
        const int a = off < 0 ? -off : off;
        Num(a / 60, 2, false);
        Num(a % 60, 2, false);
        break;
      }
      case u'Z': out_.append(zone_.name); break;
      case u'%': Put(u'%'); break;
      default: return false;
    }
    return true;
  }

  const std::tm& tm_;
  const ZoneText& zone_;
  std::u16string out_;
};

}  // namespace

bool FormatTm(const std::tm& tm, const ZoneText& zone, const char16_t* pattern, std::u16string* out) {
  TmFormatter f(tm, zone);
  if (!f.Run(pattern)) return false;
  *out = std::move(f.text());
  return true;
}

}  // namespace support
