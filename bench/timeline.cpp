// SPDX-License-Identifier: ISC
// The picture of one sweep: the launcher's pool run in this process over the
// start benchmark's tree, one lane per worker and one bar per file hashed,
// beside the walk's end and the critical-path bound.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "integrity/integrity.h"
#include "krv_settings.h"

namespace {

struct Bar {
  // The worker index as the pool reports it, counted from zero; it also picks the row the bar is
  // drawn on.
  int lane;
  double start, end;  // seconds from the pool's opening
  std::uint64_t size;
  std::string path;
};

// Both times count in seconds from the same origin as the bars. The lane count is one more than
// the highest worker index seen on a hashed file, so a worker beyond that which hashed nothing
// gets no row.
struct Timeline {
  std::vector<Bar> bars;
  double walkEnd = 0, end = 0;
  int lanes = 0;
};

// The sweep as the launcher makes it: the pool opened, the two trees walked
// into it, every outcome awaited.
Timeline sweepTimeline(const std::string &dir, unsigned threads) {
  Timeline timeline;
  // Taken before the pool opens, so the cost of opening it shows as empty space at the left. The
  // nanosecond form of the same instant is what the pool's timestamps are measured against, which
  // needs both to come from one clock.
  auto origin = std::chrono::steady_clock::now();
  std::int64_t originNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              origin.time_since_epoch()).count();
  HashPool *pool = openHashing(KRV_KEY_CONSTANT, threads, true);
  if (pool == nullptr) std::exit(1);
  for (const std::string &tree : {dir + "/lib64", dir + "/bin"}) {
    int error = 0;
    // An incomplete walk ends the process, since a picture of part of the tree would make the
    // sweep look shorter than it is.
    if (walkIntoHashing(tree.c_str(), WalkScope::mustCheck, pool, &error) != WalkResult::complete) {
      std::fprintf(stderr, "walking %s failed: %s\n", tree.c_str(), std::strerror(error));
      std::exit(1);
    }
  }
  // Closing comes before the clock is read, so the walk's end includes it, and both walks have
  // added their entries before the count below is used.
  closeHashing(pool);
  timeline.walkEnd =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - origin).count();
  for (std::size_t i = 0; i < hashingCount(pool); ++i) {
    // Waiting in index order doesn't distort the picture, because the bars take their times from
    // the pool's own record and not from when this loop gets to them.
    const HashOutcome &outcome = awaitOutcome(pool, i);
    // An entry that ended any other way gets no bar and moves neither the lane count nor the end,
    // so the caption's file count covers hashed files only.
    if (outcome.status != HashStatus::hashed) continue;
    HashTiming timing = hashingTiming(pool, i);
    // The subtraction comes before the division to keep small differences between large clock
    // values exact: a start 2,500,000 ns after the origin becomes 0.0025. The bar holds its own
    // string for the path, so the timeline can be used after the pool is finished.
    Bar bar{timing.worker, (timing.startNanoseconds - originNs) / 1e9,
            (timing.endNanoseconds - originNs) / 1e9, hashingEntry(pool, i).size,
            hashingEntry(pool, i).path};
    timeline.lanes = std::max(timeline.lanes, bar.lane + 1);
    timeline.end = std::max(timeline.end, bar.end);
    timeline.bars.push_back(std::move(bar));
  }
  finishHashing(pool);
  return timeline;
}

// One pass over the input, so the ampersand of an inserted entity is not escaped again. Single
// quotes pass through, so the result suits element text and double-quoted attributes only.
std::string escaped(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

constexpr double kLeft = 90, kRight = 30, kTop = 60, kLane = 26, kWidth = 1200;
constexpr std::size_t kLabelled = 8;  // the largest files, named on their bars

// Where a time falls across the picture, which spans every mark drawn.
struct Scale {
  double span, plot;
  // Needs a span above zero. With a span of 2 s and the plot 1080 wide, 0.5 s falls at 90 + 270 =
  // 360.
  double x(double seconds) const { return kLeft + seconds / span * plot; }
};

void writeBars(FILE *out, const Timeline &timeline, const Scale &scale) {
  // Indices are sorted instead of the bars, so the drawing loop can ask whether bar i is among the
  // largest.
  std::vector<std::size_t> bySize(timeline.bars.size());
  for (std::size_t i = 0; i < bySize.size(); ++i) bySize[i] = i;
  std::sort(bySize.begin(), bySize.end(),
            [&](std::size_t a, std::size_t b) { return timeline.bars[a].size > timeline.bars[b].size; });
  // The minimum matters with fewer than eight bars: a plain resize would pad the list with zeros,
  // which are valid indices.
  bySize.resize(std::min(bySize.size(), kLabelled));
  for (std::size_t i = 0; i < timeline.bars.size(); ++i) {
    const Bar &bar = timeline.bars[i];
    bool large = std::find(bySize.begin(), bySize.end(), i) != bySize.end();
    // A negative lane is drawn on the first row, not up in the title.
    double y = kTop + std::max(bar.lane, 0) * kLane;
    // Half a pixel at least, so that brief files stay visible; over a 2 s span that is about 0.9
    // ms.
    double width = std::max(scale.x(bar.end) - scale.x(bar.start), 0.5);
    std::fprintf(out,
                 "<rect x=\"%.2f\" y=\"%.1f\" width=\"%.2f\" height=\"%.1f\" fill=\"%s\" "
                 "stroke=\"white\" stroke-width=\"0.3\"><title>%s, %.2f MB, %.4f s</title></rect>\n",
                 scale.x(bar.start), y + 3, width, kLane - 6, large ? "#2b6cb0" : "#90b4e0",
                 escaped(bar.path).c_str(), bar.size / 1e6, bar.end - bar.start);
    // A narrow bar goes without a printed name, but its title element still gives the path, size
    // and duration.
    if (large && width > 40) {
      // Without a slash, rfind gives npos, and adding one wraps to zero, which keeps the whole
      // path.
      std::string name = bar.path.substr(bar.path.rfind('/') + 1);
      std::fprintf(out,
                   "<text x=\"%.1f\" y=\"%.1f\" fill=\"white\">%s %.0f MB</text>\n", scale.x(bar.start) + 3,
                   y + kLane * 0.65, escaped(name).c_str(), bar.size / 1e6);
    }
  }
}

// The bound and the walk's end as dashed lines across the lanes, then the axis.
void writeMarks(FILE *out, const Timeline &timeline, const Scale &scale, double bound) {
  double bottom = kTop + timeline.lanes * kLane;
  auto line = [&](double seconds, const char *colour, const char *label, double labelY) {
    std::fprintf(out,
                 "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" "
                 "stroke-width=\"2\" stroke-dasharray=\"6,3\"/>\n",
                 scale.x(seconds), kTop - 4, scale.x(seconds), bottom + 4, colour);
    std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" fill=\"%s\">%s %.3f s</text>\n",
                 scale.x(seconds) + 3, labelY, colour, label, seconds);
  };
  // The two labels sit on separate rows, so they stay readable when the times nearly coincide.
  line(bound, "#c53030", "critical-path bound", bottom + 18);
  line(timeline.walkEnd, "#2f855a", "walk done", bottom + 34);
  for (int tick = 0; tick <= 10; ++tick) {
    double seconds = scale.span * tick / 10;
    std::fprintf(out, "<text x=\"%.1f\" y=\"%.1f\" fill=\"#555\" text-anchor=\"middle\">%.2f</text>\n",
                 scale.x(seconds), bottom + 56, seconds);
  }
}

void writeTimeline(const std::string &file, const Timeline &timeline, double bound,
                   double largestSeconds, double spreadSeconds, const std::string &title) {
  // The extra twentieth leaves room to the right of the latest mark.
  double span = std::max({timeline.end, bound, timeline.walkEnd}) * 1.05;
  // Scale divides by the span, so zero must not reach it.
  if (span <= 0) span = 1;
  const Scale scale{span, kWidth - kLeft - kRight};
  // The 70 below the lanes holds the two mark labels and, at 56, the axis figures.
  double height = kTop + timeline.lanes * kLane + 70;
  FILE *out = std::fopen(file.c_str(), "w");
  if (out == nullptr) {
    std::perror(file.c_str());
    std::exit(1);
  }
  std::fprintf(out,
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" "
               "font-family=\"sans-serif\" font-size=\"11\">\n",
               kWidth, height);
  std::fprintf(out, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
  std::fprintf(out, "<text x=\"%.0f\" y=\"22\" font-size=\"14\">%s</text>\n", kLeft,
               escaped(title).c_str());
  std::fprintf(out,
               "<text x=\"%.0f\" y=\"40\">%zu files hashed on %d workers in %.3f s; bound %.3f s "
               "(largest file %.3f s, all bytes over the workers %.3f s)</text>\n",
               kLeft, timeline.bars.size(), timeline.lanes, timeline.end, bound, largestSeconds,
               spreadSeconds);
  // SVG paints in document order: lane backgrounds first, then bars, then the dashed marks on top.
  // Moving this loop after the bars would hide them.
  for (int lane = 0; lane < timeline.lanes; ++lane) {
    double y = kTop + lane * kLane;
    std::fprintf(out, "<text x=\"8\" y=\"%.1f\">worker %d</text>\n", y + kLane * 0.65, lane);
    std::fprintf(out,
                 "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#f3f3f3\"/>\n",
                 kLeft, y + 2, scale.plot, kLane - 4);
  }
  writeBars(out, timeline, scale);
  writeMarks(out, timeline, scale, bound);
  std::fprintf(out, "</svg>\n");
  std::fclose(out);
}

}  // namespace

// The bound from the rounds' median rates: the largest file at the rate of a
// thread alone, or all bytes spread over the workers, whichever is longer.
void drawSweep(const std::string &file, const std::string &dir, const Tree &tree,
               const StartFigures &figures, const Profile &profile, int cpus) {
  Timeline timeline = sweepTimeline(dir, static_cast<unsigned>(cpus));
  // Rates are in millions of bytes per second, and the busy one is per worker. For example, a 200
  // MB file at 500 takes 0.4 s, while 2000 MB at 400 over 8 workers takes 0.625 s, so the bound is
  // 0.625 s. Both medians and the cpu count must be above zero.
  double largestSeconds = static_cast<double>(tree.largest) / (figures.quietRate.median() * 1e6);
  double spreadSeconds =
      static_cast<double>(tree.hashedBytes) / (figures.busyRate.median() * 1e6) / cpus;
  writeTimeline(file, timeline, std::max(largestSeconds, spreadSeconds), largestSeconds,
                spreadSeconds,
                std::string("krv-launcher sweep, profile ") + profile.name + ", " +
                    std::to_string(cpus) + " cpus");
  std::printf("timeline of one sweep written to %s\n", file.c_str());
}
