/*
 * Converts between Unix seconds and HTTP date text with integer calendar arithmetic alone, so no
 * time zone setting plays a part. Formatting splits the seconds into a day number and a second of
 * the day and turns the day into a civil date. Parsing tries three readers in turn, each from the
 * start of the text, and checks ranges only once one of them has matched. The only state that
 * outlives a call is a per-thread cache of the current date's text.
 */
#include "http/codec/http_date.hpp"

#include <ctime>

#include <array>
#include <cstdio>

namespace zk::http {
namespace {

// Sunday comes first because formatHttpDate indexes this table with 0 for Sunday: day 0 gives
// index 4, "Thu".
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a civil date, and back (Howard Hinnant's
// algorithms, exact for every representable year).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the very end.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted first to round down: -1 gives
  // era -1 and year 399 within it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0. The expression (153 * month + 2) / 5 gives the days before a month: 31
  // for April (month 1), 61 for May (month 2). The -3 wraps in unsigned arithmetic, which still
  // yields the right sum.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01.
  // For 1970-01-01 itself: era 4, day of era 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;  // 1-12
  unsigned day;    // 1-31
};

Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. Day 1460, the leap day ending the fourth year,
  // becomes 1459 and stays in year 3 instead of opening year 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Undoes the March-based count: January and February go back to the following civil year.
  return Civil{y + (m <= 2 ? 1 : 0), m, d};
}

// Rounds down where "/" truncates, so that times before 1970 land on the right day: -1 second is
// day -1, not day 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, as it indexes the table without a check.
unsigned daysInMonth(std::int64_t y, unsigned m) {
  static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// A cursor over the date text; every step fails the parse on a mismatch.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  // A mismatch leaves the cursor in place, which lets name() try one candidate after another and
  // readAsctime() probe for a padding blank.
  bool literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return false;
    pos_ += lit.size();
    return true;
  }
  template <std::size_t N>
  std::optional<unsigned> name(const std::array<std::string_view, N>& names) {
    for (unsigned i = 0; i < N; ++i) {
      if (literal(names[i])) return i;
    }
    return std::nullopt;
  }
  // Exactly `n` digits.
  std::optional<unsigned> digits(std::size_t n) {
    if (pos_ + n > s_.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += n;
    return v;
  }
  bool done() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Values as read, not yet checked for range; parseHttpDate does that for all three forms.
struct Fields {
  std::int64_t year = 0;
  unsigned month = 0;  // 0-11 as read
  unsigned day = 0, hour = 0, minute = 0, second = 0;
};

bool readTime(Reader& r, Fields& f) {
  auto h = r.digits(2);
  if (!h || !r.literal(":")) return false;
  auto m = r.digits(2);
  if (!m || !r.literal(":")) return false;
  auto s = r.digits(2);
  if (!s) return false;
  f.hour = *h;
  f.minute = *m;
  f.second = *s;
  return true;
}

std::optional<Fields> readImfFixdate(std::string_view text) {
  Reader r(text);
  Fields f;
  // "Sunday, ..." matches "Sun" here but then fails on the comma, which leaves the RFC 850 form to
  // its own reader. The weekday has to be a known name; it is not compared with the date.
  if (!r.name(kDayNames) || !r.literal(", ")) return std::nullopt;
  auto d = r.digits(2);
  if (!d || !r.literal(" ")) return std::nullopt;
  auto mon = r.name(kMonthNames);
  if (!mon || !r.literal(" ")) return std::nullopt;
  auto y = r.digits(4);
  if (!y || !r.literal(" ") || !readTime(r, f) || !r.literal(" GMT") || !r.done()) return std::nullopt;
  f.day = *d;
  f.month = *mon;
  f.year = *y;
  return f;
}

std::optional<Fields> readRfc850(std::string_view text) {
  Reader r(text);
  Fields f;
  if (!r.name(kLongDayNames) || !r.literal(", ")) return std::nullopt;
  auto d = r.digits(2);
  if (!d || !r.literal("-")) return std::nullopt;
  auto mon = r.name(kMonthNames);
  if (!mon || !r.literal("-")) return std::nullopt;
  auto y = r.digits(2);
  if (!y || !r.literal(" ") || !readTime(r, f) || !r.literal(" GMT") || !r.done()) return std::nullopt;
  f.day = *d;
  f.month = *mon;
  // 94 gives 1994 and 68 gives 2068.
  f.year = *y < 69 ? 2000 + *y : 1900 + *y;
  return f;
}

std::optional<Fields> readAsctime(std::string_view text) {
  Reader r(text);
  Fields f;
  if (!r.name(kDayNames) || !r.literal(" ")) return std::nullopt;
  auto mon = r.name(kMonthNames);
  if (!mon || !r.literal(" ")) return std::nullopt;
  std::optional<unsigned> d;
  // A one-digit day is padded with a blank, so a second blank after the month means that a single
  // digit follows.
  if (r.literal(" ")) {
    d = r.digits(1);
  } else {
    d = r.digits(2);
  }
  if (!d || !r.literal(" ") || !readTime(r, f) || !r.literal(" ")) return std::nullopt;
  auto y = r.digits(4);
  if (!y || !r.done()) return std::nullopt;
  f.day = *d;
  f.month = *mon;
  f.year = *y;
  return f;
}

}  // namespace

std::int64_t yearOf(std::int64_t unix_seconds) {
  return civilFromDays(floorDiv(unix_seconds, kSecondsPerDay)).year;
}

std::optional<std::string> formatHttpDate(std::int64_t unix_seconds) {
  const std::int64_t days = floorDiv(unix_seconds, kSecondsPerDay);
  // Lies in 0 to 86399 even for negative times, because the day was rounded down.
  const std::int64_t secs = unix_seconds - days * kSecondsPerDay;
  const Civil c = civilFromDays(days);
  // The limit also keeps the year to four characters, so the text is 29 characters long and fits
  // the buffer.
  if (c.year < 0 || c.year > 9999) return std::nullopt;
  // 1970-01-01 was a Thursday.
  const auto weekday = static_cast<std::size_t>(((days % 7) + 11) % 7);
  char buf[40];
  // data() may be passed to "%s" only because the tables view string literals, which end in a NUL.
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDayNames[weekday].data(), c.day,
                kMonthNames[c.month - 1].data(), static_cast<int>(c.year), static_cast<int>(secs / 3600),
                static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return std::string(buf);
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  std::optional<Fields> f = readImfFixdate(text);
  if (!f) f = readRfc850(text);
  if (!f) f = readAsctime(text);
  if (!f) return std::nullopt;
  const unsigned month = f->month + 1;
  // `month` is already 1 to 12, as it comes from a table index, so daysInMonth can be called. A
  // leap second (60) is refused.
  if (f->day < 1 || f->day > daysInMonth(f->year, month) || f->hour > 23 || f->minute > 59 || f->second > 59) {
    return std::nullopt;
  }
  // For 6 November 1994, 08:49:37, this is day 9075: 784080000 + 28800 + 2940 + 37 = 784111777.
  return daysFromCivil(f->year, month, f->day) * kSecondsPerDay + f->hour * 3600 + f->minute * 60 + f->second;
}

// The reference is to the calling thread's own string, which a later call on that thread may
// rewrite; copy it to keep the value.
const std::string& currentHttpDate() {
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    cached = formatHttpDate(now).value_or("");
    // Set after the text, so that if formatting throws, the next call tries again.
    cached_second = now;
  }
  return cached;
}

}  // namespace zk::http
