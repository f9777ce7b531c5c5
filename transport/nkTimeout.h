#pragma once

#include <chrono>
#include <cstdint>

// How long something may take: a span of at least zero, or for ever. The transport's
// one timeout type, so that "0 means without limit" is read in one place (the wire's
// millisecond counts, and the settings of zeroIsForever) and nowhere else.
class nkTimeout {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr nkTimeout forever() { return nkTimeout(Clock::duration::max()); }
  // A negative span is no time at all; one beyond the clock's range is for ever.
  template <class Rep, class Period>
  static constexpr nkTimeout of(std::chrono::duration<Rep, Period> span) {
    using Span = std::chrono::duration<Rep, Period>;
    if (span.count() <= 0) return nkTimeout(Clock::duration::zero());
    if (span >= std::chrono::duration_cast<Span>(Clock::duration::max())) return forever();
    return nkTimeout(std::chrono::duration_cast<Clock::duration>(span));
  }
  // A setting where 0 (or less) means without limit, as the module's and the peer
  // client's do.
  template <class Rep, class Period>
  static constexpr nkTimeout zeroIsForever(std::chrono::duration<Rep, Period> span) {
    return span.count() <= 0 ? forever() : of(span);
  }
  // The wire's timeout: milliseconds, 0 for without limit.
  static constexpr nkTimeout fromWireMilliseconds(std::uint32_t milliseconds) {
    return milliseconds == 0 ? forever() : of(std::chrono::milliseconds(milliseconds));
  }

  constexpr bool isForever() const { return span == Clock::duration::max(); }
  // Whole milliseconds, for messages; forever gives the largest count.
  constexpr std::chrono::milliseconds milliseconds() const {
    return isForever() ? std::chrono::milliseconds::max() : std::chrono::duration_cast<std::chrono::milliseconds>(span);
  }
  // When it ends if it starts at `start`; never (the clock's last point) for ever.
  Clock::time_point deadlineFrom(Clock::time_point start) const {
    return isForever() || span >= Clock::time_point::max() - start ? Clock::time_point::max() : start + span;
  }
  // Whether `elapsed` has used it up; never for ever.
  constexpr bool passedAfter(Clock::duration elapsed) const { return !isForever() && elapsed >= span; }

  friend constexpr bool operator==(nkTimeout a, nkTimeout b) { return a.span == b.span; }
  friend constexpr bool operator!=(nkTimeout a, nkTimeout b) { return a.span != b.span; }
  friend constexpr bool operator<(nkTimeout a, nkTimeout b) { return a.span < b.span; }

 private:
  explicit constexpr nkTimeout(Clock::duration span) : span(span) {}
  Clock::duration span;
};
