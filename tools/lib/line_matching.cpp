#include "line_matching.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

namespace instrument {
namespace {

constexpr double kFwhmPerSigma = 2.354820045;
constexpr double kBlendWidths = 1.5;
// Proposals: pairs among this many of the strongest lines; this many kept.
constexpr std::size_t kProposalLines = 10;
constexpr std::size_t kProposalsRefined = 40;
constexpr std::size_t kMostProposalsHeld = 200'000;
// A straight axis through two lines is judged with this tolerance, and the
// refinement narrows from it to the final one.
constexpr double kProposalTolerancePixels = 3.0;
// While the matches grow outwards from the proposal's lines, the tolerance
// for newly reached lines, and the least growth a round.
constexpr double kGrowthTolerancePixels = 2.0;
constexpr double kLeastGrowthPixels = 20.0;
constexpr double kNarrowing = 0.75;
constexpr int kMostRounds = 40;
// With a range given: how far a proposal's dispersion and start may stray.
constexpr double kRangeDispersionShare = 0.2;
constexpr double kRangeOffsetShare = 0.1;

// A straight axis through found lines at pixels `from` and `to`.
struct Proposal {
  double offset, dispersion;
  double from, to;
};

struct Assignment {
  std::optional<std::size_t> reference;  // index into the list
  bool blended = false;
};

struct Candidate {
  std::vector<Assignment> assignments;
  std::optional<AxisPolynomial> polynomial;
  std::size_t fitted = 0, explained = 0;
  double rms_pixels = INFINITY;

  bool better_than(const Candidate& other) const {
    if (explained != other.explained) return explained > other.explained;
    if (fitted != other.fitted) return fitted > other.fitted;
    return rms_pixels < other.rms_pixels;
  }
};

// The `count` highest scores first, in the order they came among equals.
void keep_best(std::vector<std::pair<std::size_t, Proposal>>& scored, std::size_t count) {
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  scored.resize(std::min(count, scored.size()));
}

class Matcher {
 public:
  Matcher(std::span<const FoundLine> found, const LineList& list, const LineMatchOptions& options)
      : found_(found), list_(list), options_(options) {
    std::vector<double> widths;
    for (const auto& line : found) widths.push_back(line.sigma * kFwhmPerSigma);
    std::nth_element(widths.begin(), widths.begin() + static_cast<std::ptrdiff_t>(widths.size() / 2), widths.end());
    blend_pixels_ = widths.empty() ? 0 : kBlendWidths * widths[widths.size() / 2];
  }

  // Each found line's nearest list line within `tolerance` pixels under
  // `model`; a list line claimed twice goes to the nearer. A line found at a
  // blend may lie anywhere between the blended lines.
  std::vector<Assignment> match(const AxisPolynomial& model, double tolerance, double from = -INFINITY,
                                double to = INFINITY) const {
    std::vector<Assignment> result(found_.size());
    std::map<std::size_t, std::pair<std::size_t, double>> claimed;  // list index -> (found index, distance)
    std::map<std::size_t, bool> blended;
    for (std::size_t i = 0; i < found_.size(); ++i) {
      if (found_[i].centre < from || found_[i].centre > to) continue;
      const double value = model.at(found_[i].centre);
      const double slope = std::abs(model.slope(found_[i].centre));
      if (!(slope > 0)) continue;
      const auto k = nearest(value);
      const auto [low, high] = blend_group(k, blend_pixels_ * slope);
      const double outside = std::max({0.0, list_.lines[low].value - value, value - list_.lines[high].value});
      const double distance = (low == high ? std::abs(list_.lines[k].value - value) : outside) / slope;
      if (distance > tolerance) continue;
      auto [at, inserted] = claimed.try_emplace(k, i, distance);
      if (!inserted && distance < at->second.second) at->second = {i, distance};
      blended[k] = low != high;
    }
    for (const auto& [k, owner] : claimed) result[owner.first] = Assignment{k, blended[k]};
    return result;
  }

  Candidate evaluate(std::vector<Assignment> assignments, int order) const {
    Candidate candidate;
    std::vector<double> pixels, values;
    for (std::size_t i = 0; i < assignments.size(); ++i) {
      if (!assignments[i].reference) continue;
      ++candidate.explained;
      if (assignments[i].blended) continue;
      pixels.push_back(found_[i].centre);
      values.push_back(list_.lines[*assignments[i].reference].value);
    }
    candidate.fitted = pixels.size();
    candidate.assignments = std::move(assignments);
    auto fit = fit_axis_polynomial(pixels, values, order);
    if (!fit) return candidate;
    double sum = 0;
    for (std::size_t n = 0; n < pixels.size(); ++n) {
      const double miss = (values[n] - fit.value().at(pixels[n])) / std::abs(fit.value().slope(pixels[n]));
      sum += miss * miss;
    }
    candidate.rms_pixels = pixels.empty() ? INFINITY : std::sqrt(sum / static_cast<double>(pixels.size()));
    candidate.polynomial = std::move(fit).value();
    return candidate;
  }

  // From a straight axis through two found lines to the best polynomial its
  // matches lead to. The matches grow outwards from the two lines, half the
  // matched span at a time, so the fit is never stretched far beyond the
  // lines it holds; the tolerance narrows to the final one once the fit
  // reaches every line found.
  Candidate refine(const Proposal& proposal) const {
    AxisPolynomial model({proposal.offset, proposal.dispersion});
    double low = proposal.from, high = proposal.to;
    Candidate candidate;
    std::vector<Assignment> before;
    double tolerance = kProposalTolerancePixels;
    for (int round = 0; round < kMostRounds; ++round) {
      const double margin = std::max((high - low) / 2, kLeastGrowthPixels);
      const double from = low - margin, to = high + margin;
      const bool everywhere = from <= found_.front().centre && to >= found_.back().centre;
      auto assignments = match(model, tolerance, from, to);
      std::vector<double> matched;
      for (std::size_t i = 0; i < assignments.size(); ++i) {
        if (assignments[i].reference && !assignments[i].blended) matched.push_back(found_[i].centre);
      }
      if (matched.size() < 2) {
        // Blends only, so far: the straight axis reaches further first.
        low = from;
        high = to;
        if (everywhere) return candidate;
        continue;
      }
      // One point more than coefficients, so that the fit is tested by something.
      const int order = std::clamp(static_cast<int>(matched.size()) - 2, 1, options_.order);
      const bool settled = everywhere && tolerance == options_.tolerance_pixels && order == options_.order &&
                           same(assignments, before);
      before = assignments;
      auto next = evaluate(std::move(assignments), order);
      if (!next.polynomial) return candidate;
      model = *next.polynomial;
      candidate = std::move(next);
      if (settled) break;
      low = std::min(low, *std::min_element(matched.begin(), matched.end()));
      high = std::max(high, *std::max_element(matched.begin(), matched.end()));
      low = std::min(low, from);
      high = std::max(high, to);
      tolerance = everywhere ? std::max(options_.tolerance_pixels, tolerance * kNarrowing)
                             : std::min(tolerance, kGrowthTolerancePixels);
    }
    return candidate;
  }

  // The straight axes through pairs of strong found lines and pairs of list
  // lines that put the most found lines near list lines, one of each kind.
  std::vector<Proposal> proposals() const {
    std::vector<std::size_t> strongest(found_.size());
    for (std::size_t i = 0; i < strongest.size(); ++i) strongest[i] = i;
    std::stable_sort(strongest.begin(), strongest.end(),
                     [&](auto a, auto b) { return found_[a].height > found_[b].height; });
    strongest.resize(std::min(strongest.size(), kProposalLines));

    std::vector<std::pair<std::size_t, Proposal>> scored;
    for (const auto i : strongest) {
      for (const auto j : strongest) {
        if (found_[j].centre <= found_[i].centre) continue;
        const double span = found_[j].centre - found_[i].centre;
        for (std::size_t k = 0; k < list_.lines.size(); ++k) {
          for (std::size_t l = 0; l < list_.lines.size(); ++l) {
            if (k == l) continue;
            const double dispersion = (list_.lines[l].value - list_.lines[k].value) / span;
            const double offset = list_.lines[k].value - dispersion * found_[i].centre;
            if (!plausible(offset, dispersion)) continue;
            const auto hits = score(offset, dispersion);
            // The two lines it was made from always hit.
            if (hits < std::min<std::size_t>(3, found_.size())) continue;
            scored.push_back({hits, Proposal{offset, dispersion, found_[i].centre, found_[j].centre}});
            if (scored.size() == kMostProposalsHeld) keep_best(scored, kMostProposalsHeld / 4);
          }
        }
      }
    }
    keep_best(scored, scored.size());
    std::vector<Proposal> kept;
    for (const auto& [hits, proposal] : scored) {
      if (kept.size() == kProposalsRefined) break;
      const bool repeat = std::any_of(kept.begin(), kept.end(), [&](const Proposal& other) { return alike(proposal, other); });
      if (!repeat) kept.push_back(proposal);
    }
    return kept;
  }

 private:
  std::size_t nearest(double value) const {
    const auto& lines = list_.lines;
    const auto above = std::lower_bound(lines.begin(), lines.end(), value,
                                        [](const KnownLine& line, double v) { return line.value < v; });
    if (above == lines.begin()) return 0;
    if (above == lines.end()) return lines.size() - 1;
    const auto below = above - 1;
    return static_cast<std::size_t>((value - below->value <= above->value - value ? below : above) - lines.begin());
  }

  // The list lines closer than `separable` to their neighbours, around line k.
  std::pair<std::size_t, std::size_t> blend_group(std::size_t k, double separable) const {
    const auto& lines = list_.lines;
    std::size_t low = k, high = k;
    while (low > 0 && lines[low].value - lines[low - 1].value < separable) --low;
    while (high + 1 < lines.size() && lines[high + 1].value - lines[high].value < separable) ++high;
    return {low, high};
  }

  std::size_t score(double offset, double dispersion) const {
    std::size_t hits = 0;
    const double tolerance = kProposalTolerancePixels * std::abs(dispersion);
    for (const auto& line : found_) {
      const double value = offset + dispersion * line.centre;
      if (std::abs(list_.lines[nearest(value)].value - value) <= tolerance) ++hits;
    }
    return hits;
  }

  bool plausible(double offset, double dispersion) const {
    if (!(std::abs(dispersion) > 0) || !std::isfinite(dispersion)) return false;
    if (!options_.range) return true;
    const auto [first, last] = *options_.range;
    const double guess = (last - first) / static_cast<double>(options_.pixel_count - 1);
    const double ratio = dispersion / guess;
    return ratio > 1 - kRangeDispersionShare && ratio < 1 / (1 - kRangeDispersionShare) &&
           std::abs(offset - first) <= kRangeOffsetShare * std::abs(last - first);
  }

  // Two proposals that put the outermost found lines within a pixel of each other.
  bool alike(const Proposal& a, const Proposal& b) const {
    for (const double pixel : {found_.front().centre, found_.back().centre}) {
      const double apart = std::abs((a.offset + a.dispersion * pixel) - (b.offset + b.dispersion * pixel));
      if (apart > std::abs(a.dispersion)) return false;
    }
    return true;
  }

  static bool same(const std::vector<Assignment>& a, const std::vector<Assignment>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (a[i].reference != b[i].reference || a[i].blended != b[i].blended) return false;
    }
    return true;
  }

  std::span<const FoundLine> found_;
  const LineList& list_;
  const LineMatchOptions& options_;
  double blend_pixels_ = 0;
};

// Whether the axis keeps one direction over every pixel: a polynomial that
// turns back gives two pixels the same value.
bool monotonic(const AxisPolynomial& polynomial, std::size_t pixel_count) {
  const double first = polynomial.slope(0);
  for (std::size_t pixel = 1; pixel < pixel_count; ++pixel) {
    if (polynomial.slope(static_cast<double>(pixel)) * first <= 0) return false;
  }
  return first != 0;
}

}  // namespace

std::size_t LineIdentification::count(LineRole role) const {
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.role == role; }));
}

LineIdentification identify_lines(std::span<const FoundLine> given, const LineList& list, const LineMatchOptions& options) {
  std::vector<FoundLine> found(given.begin(), given.end());
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.centre < b.centre; });
  LineIdentification outcome;
  for (const auto& line : found) outcome.lines.push_back({line, std::nullopt, LineRole::kNotInList});
  const std::size_t needed = options.min_lines > 0 ? options.min_lines : static_cast<std::size_t>(options.order) + 3;

  std::optional<Candidate> best;
  if (found.size() >= 2 && list.lines.size() >= 2) {
    const Matcher matcher(found, list, options);
    for (const auto& proposal : matcher.proposals()) {
      auto candidate = matcher.refine(proposal);
      if (candidate.polynomial && (!best || candidate.better_than(*best))) best = std::move(candidate);
    }
  }
  if (!best && found.size() < needed) {
    outcome.refusals.push_back(fmt::format("only {} lines found; an order-{} calibration needs at least {} "
                                           "(--min-lines)", found.size(), options.order, needed));
    return outcome;
  }
  if (!best) {
    outcome.refusals.push_back(fmt::format("{} lines found, and none of the ways to pair them with the list's lines "
                                           "holds: too few lines, or the wrong list", found.size()));
    return outcome;
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    const auto& assignment = best->assignments[i];
    if (!assignment.reference) continue;
    outcome.lines[i].reference = list.lines[*assignment.reference];
    outcome.lines[i].role = assignment.blended ? LineRole::kBlended : LineRole::kFitted;
  }
  outcome.polynomial = best->polynomial;

  if (best->fitted < needed) {
    outcome.refusals.push_back(fmt::format("only {} of the {} lines found match separable lines of the list; an "
                                           "order-{} calibration needs at least {} (--min-lines)",
                                           best->fitted, found.size(), options.order, needed));
  }
  if (best->rms_pixels > options.max_rms_pixels) {
    outcome.refusals.push_back(fmt::format("the fit is poor: its RMS is {:.3f} pixels, above {} (--max-rms)",
                                           best->rms_pixels, options.max_rms_pixels));
  }
  const double share = static_cast<double>(best->explained) / static_cast<double>(found.size());
  if (share < options.min_explained_share) {
    outcome.refusals.push_back(fmt::format("only {} of the {} lines found are in the list: is it the list of this "
                                           "lamp? (a higher --threshold leaves out weak lines the list lacks)",
                                           best->explained, found.size()));
  }
  if (!monotonic(*best->polynomial, options.pixel_count)) {
    outcome.refusals.push_back("the polynomial turns back within the pixels, so it cannot be an axis: try a lower --order");
  }
  return outcome;
}

}  // namespace instrument
