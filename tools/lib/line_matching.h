// Which known line each found line is, with no calibration to go by, and the
// polynomial through them.
//
// Every pair of the strongest found lines, paired with every pair of list
// lines, proposes a straight axis; each proposal counts the found lines that
// then land near a list line (within a few pixels, as a straight line through
// two points is only near a real dispersion curve). The best different
// proposals are refined in turn: the matches grow outwards from the
// proposal's two lines, half the matched span at a time, refitting as they go
// (the order rising as matches allow), and once the fit reaches every found
// line the tolerance narrows to the final one, until the matches settle. The
// outcome that explains the most found lines, then with the smallest RMS,
// wins. An approximate range (the axis at the first and last pixel) keeps the
// proposals to straight axes near it, for lists dense enough to fit by chance.
//
// A list line with another list line closer than the instrument can separate
// (1.5 times the found lines' median full width at half maximum) is a blend:
// a line found there counts as explained but stays out of the fit, since its
// centre is pulled between the two.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "calibration.h"
#include "line_centres.h"
#include "reference_lines.h"

namespace instrument {

struct LineMatchOptions {
  int order = 2;
  // Roughly the axis value at pixel 0 and at pixel `pixel_count - 1`.
  std::optional<std::pair<double, double>> range;
  std::size_t pixel_count = 515;
  // A found line matches a list line within this many pixels of the fit.
  double tolerance_pixels = 1.0;
  // Refusal limits: lines in the fit (0: order + 3), RMS in pixels, and the
  // share of the found lines that the list explains.
  std::size_t min_lines = 0;
  double max_rms_pixels = 0.2;
  double min_explained_share = 0.5;
};

enum class LineRole {
  kFitted,     // matched, in the fit
  kBlended,    // near a list line that has a neighbour too close to separate
  kNotInList,  // nothing in the list near it
};

struct IdentifiedLine {
  FoundLine found;
  std::optional<KnownLine> reference;  // kFitted and kBlended
  LineRole role = LineRole::kNotInList;
};

struct LineIdentification {
  std::vector<IdentifiedLine> lines;  // every found line, in pixel order
  std::optional<AxisPolynomial> polynomial;
  // Why the outcome is not a calibration to keep; empty when it is.
  std::vector<std::string> refusals;

  bool accepted() const { return polynomial && refusals.empty(); }
  std::size_t count(LineRole role) const;
};

LineIdentification identify_lines(std::span<const FoundLine> found, const LineList& list,
                                  const LineMatchOptions& options);

}  // namespace instrument
