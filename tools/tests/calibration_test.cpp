// The calibration's numerics and its file: the least-squares fit against a
// reference formulation (the plain Vandermonde system solved by SVD), line
// centres found in synthetic frames of known lines, lines matched to the
// shipped lists with no calibration to start from, and the file's round trip
// and refusals.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <Eigen/Dense>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "calibration.h"
#include "line_centres.h"
#include "line_matching.h"
#include "reference_lines.h"

namespace instrument {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPixels = 515;

// A grating spectrometer's curve: about 1 nm a pixel, bending by a few pixels.
const AxisPolynomial kTrueAxis({352.0, 1.02, -8e-5});

double pixel_of(const AxisPolynomial& axis, double value) {
  double pixel = 250;
  for (int i = 0; i < 50; ++i) pixel -= (axis.at(pixel) - value) / axis.slope(pixel);
  return pixel;
}

LineList shipped_list(const std::string& name) {
  auto list = read_line_list(fs::path(LINE_LIST_DIR) / name);
  EXPECT_TRUE(list) << list.error().message;
  return list.value();
}

TEST(AxisPolynomialFit, RecoversExactPolynomialsOfEachOrder) {
  const std::vector<std::vector<double>> truths = {{400.0, 0.9}, {352.0, 1.02, -8e-5}, {300.0, 1.1, -2e-4, 1.5e-7}};
  for (const auto& truth : truths) {
    const AxisPolynomial axis(truth);
    std::vector<double> pixels, values;
    for (double p = 7.25; p < 510; p += 37.5) {
      pixels.push_back(p);
      values.push_back(axis.at(p));
    }
    auto fit = fit_axis_polynomial(pixels, values, axis.order());
    ASSERT_TRUE(fit) << fit.error().message;
    ASSERT_EQ(fit.value().coefficients().size(), truth.size());
    for (std::size_t pixel = 0; pixel < kPixels; ++pixel) {
      EXPECT_NEAR(fit.value().at(static_cast<double>(pixel)), axis.at(static_cast<double>(pixel)), 1e-9);
    }
  }
}

TEST(AxisPolynomialFit, AgreesWithTheVandermondeSystemSolvedBySvd) {
  std::mt19937 random(5);
  std::normal_distribution<double> noise(0, 0.05);
  std::vector<double> pixels, values;
  for (double p = 3; p < 512; p += 23.7) {
    pixels.push_back(p);
    values.push_back(300.0 + 1.1 * p - 2e-4 * p * p + 1.5e-7 * p * p * p + noise(random));
  }
  auto fit = fit_axis_polynomial(pixels, values, 3);
  ASSERT_TRUE(fit);
  Eigen::MatrixXd vandermonde(static_cast<Eigen::Index>(pixels.size()), 4);
  Eigen::VectorXd y(static_cast<Eigen::Index>(pixels.size()));
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    for (int k = 0; k < 4; ++k) vandermonde(static_cast<Eigen::Index>(i), k) = std::pow(pixels[i], k);
    y(static_cast<Eigen::Index>(i)) = values[i];
  }
  const Eigen::VectorXd reference = vandermonde.jacobiSvd(Eigen::ComputeThinU | Eigen::ComputeThinV).solve(y);
  for (double p = 0; p < kPixels; p += 1) {
    const double expected = reference(0) + reference(1) * p + reference(2) * p * p + reference(3) * p * p * p;
    EXPECT_NEAR(fit.value().at(p), expected, 1e-6);
  }
}

TEST(AxisPolynomialFit, RefusesWhatCannotDetermineIt) {
  const std::vector<double> three{10, 20, 30}, values{1, 2, 3};
  EXPECT_FALSE(fit_axis_polynomial(three, values, 3));  // 4 coefficients, 3 points
  EXPECT_FALSE(fit_axis_polynomial(three, values, 4));
  EXPECT_FALSE(fit_axis_polynomial(three, values, 0));
  const std::vector<double> repeated{10, 10, 10, 20}, four{1, 1, 1, 2};
  EXPECT_FALSE(fit_axis_polynomial(repeated, four, 2));
  const std::vector<double> nan_values{1, NAN, 3};
  EXPECT_FALSE(fit_axis_polynomial(three, nan_values, 1));
  EXPECT_FALSE(fit_axis_polynomial(three, std::vector<double>{1, 2}, 1));
}

// A frame as the sensor model makes it: point-sampled Gaussian lines on a
// dark level and a background, uniform noise of `noise` counts either way.
struct SyntheticLine {
  double centre, sigma, height;
};
std::vector<double> synthetic_frame(const std::vector<SyntheticLine>& lines, double noise, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(-noise, noise);
  std::vector<double> frame(kPixels, 0.0);
  for (std::size_t n = 0; n + 1 < kPixels; ++n) {
    double value = 1000 + 400;
    for (const auto& line : lines) {
      const double d = static_cast<double>(n) - line.centre;
      value += line.height * std::exp(-d * d / (2 * line.sigma * line.sigma));
    }
    frame[n] = std::min(65535.0, std::round(value + uniform(random)));
  }
  return frame;
}

TEST(FindLines, PlacesLinesToAFractionOfAPixelAtEachNoiseLevel) {
  const std::vector<SyntheticLine> lines = {{40.3, 1.5, 30000}, {97.77, 1.2, 8000}, {150.5, 2.0, 20000},
                                            {233.08, 1.5, 3000}, {301.91, 3.0, 40000}, {420.44, 1.5, 12000}};
  for (const double noise : {0.0, 8.0, 100.0}) {
    const auto frame = synthetic_frame(lines, noise, 3);
    const auto found = find_lines(frame, {});
    ASSERT_EQ(found.size(), lines.size()) << "noise " << noise;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NEAR(found[i].centre, lines[i].centre, noise == 0 ? 1e-3 : 0.03) << "noise " << noise << ", line " << i;
      EXPECT_NEAR(found[i].sigma, lines[i].sigma, 0.1);
      EXPECT_TRUE(found[i].fitted);
    }
  }
}

TEST(FindLines, FitsASaturatedLineOnItsFlanksAndSkipsLinesCutByTheEdges) {
  const std::vector<SyntheticLine> lines = {{1.0, 1.5, 30000}, {200.37, 2.0, 150000}, {300.0, 1.5, 9000},
                                            {511.5, 1.5, 30000}};
  const auto frame = synthetic_frame(lines, 8, 4);
  std::vector<bool> clipped(kPixels);
  for (std::size_t n = 0; n < kPixels; ++n) clipped[n] = frame[n] >= 65535;
  const auto found = find_lines(frame, clipped);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_NEAR(found[0].centre, 200.37, 0.02);
  EXPECT_TRUE(found[0].clipped);
  EXPECT_NEAR(found[1].centre, 300.0, 0.03);
  EXPECT_FALSE(found[1].clipped);
}

TEST(FindLines, LeavesNoiseAndLinesUnderTheThresholdOut) {
  EXPECT_TRUE(find_lines(synthetic_frame({}, 50, 9), {}).empty());
  const auto found = find_lines(synthetic_frame({{100, 1.5, 40000}, {300, 1.5, 600}}, 8, 9), {});
  ASSERT_EQ(found.size(), 1u);  // 600 counts is 1.5 % of the strongest
  EXPECT_NEAR(found[0].centre, 100, 0.01);
}

// Found lines at the pixels where the axis puts the list's lines, each off by
// up to `jitter` pixels; the ones outside the pixels are not seen.
std::vector<FoundLine> lines_through(const AxisPolynomial& axis, const LineList& list, double jitter, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> off(-jitter, jitter);
  std::vector<double> pixels;
  for (const auto& line : list.lines) pixels.push_back(pixel_of(axis, line.value) + off(random));
  std::sort(pixels.begin(), pixels.end());
  std::vector<FoundLine> found;
  for (const double pixel : pixels) {
    if (pixel < 3 || pixel > 510) continue;
    // Lines closer than the instrument separates arrive as one.
    if (!found.empty() && pixel - found.back().centre < 3) {
      found.back().centre = (found.back().centre + pixel) / 2;
      continue;
    }
    found.push_back(FoundLine{pixel, 10000, 1.5, false, true});
  }
  return found;
}

double rms_pixel_error(const AxisPolynomial& fitted, const AxisPolynomial& truth) {
  double sum = 0;
  for (std::size_t p = 0; p + 1 < kPixels; ++p) {
    const double x = static_cast<double>(p);
    const double miss = (fitted.at(x) - truth.at(x)) / truth.slope(x);
    sum += miss * miss;
  }
  return std::sqrt(sum / (kPixels - 1));
}

TEST(IdentifyLines, FindsTheListInFramesOfAnyOrientationAndBend) {
  const auto hg_ar = shipped_list("hg-ar.txt");
  const auto ne = shipped_list("ne.txt");
  struct Case {
    const char* what;
    AxisPolynomial axis;
    const LineList& list;
    int order;
  };
  const std::vector<Case> cases = {
      {"hg-ar, gentle bend", kTrueAxis, hg_ar, 2},
      {"hg-ar, 16-pixel bend", AxisPolynomial({352.0, 1.02, -2.5e-4}), hg_ar, 2},
      {"hg-ar, reversed", AxisPolynomial({880.0, -1.0, 4e-5}), hg_ar, 2},
      {"hg-ar, cubic", AxisPolynomial({330.0, 1.1, -2e-4, 1.5e-7}), hg_ar, 3},
      {"ne, 0.6 nm a pixel", AxisPolynomial({530.0, 0.62, -5e-5}), ne, 2},
  };
  for (const auto& c : cases) {
    const auto found = lines_through(c.axis, c.list, 0.02, 11);
    LineMatchOptions options;
    options.order = c.order;
    const auto outcome = identify_lines(found, c.list, options);
    ASSERT_TRUE(outcome.accepted()) << c.what << ": " << (outcome.refusals.empty() ? "" : outcome.refusals.front());
    EXPECT_LT(rms_pixel_error(*outcome.polynomial, c.axis), 0.05) << c.what;
    for (const auto& line : outcome.lines) {
      ASSERT_TRUE(line.reference) << c.what << ": a line at " << line.found.centre << " was not matched";
      EXPECT_NEAR(pixel_of(c.axis, line.reference->value), line.found.centre, line.role == LineRole::kBlended ? 3 : 0.1)
          << c.what;
    }
  }
}

TEST(IdentifyLines, KeepsBlendsOutOfTheFit) {
  const auto list = shipped_list("hg-ar.txt");
  const auto outcome = identify_lines(lines_through(kTrueAxis, list, 0.02, 2), list, {});
  ASSERT_TRUE(outcome.accepted());
  for (const auto& line : outcome.lines) {
    if (line.reference->value == 576.960 || line.reference->value == 579.066 || line.reference->value == 772.376 ||
        line.reference->value == 772.421) {
      EXPECT_EQ(line.role, LineRole::kBlended) << line.reference->value;
    }
    if (line.reference->value == 546.075 || line.reference->value == 435.833) {
      EXPECT_EQ(line.role, LineRole::kFitted);
    }
  }
}

TEST(IdentifyLines, ARangeFindsAStretchOfTheListThatAloneIsAmbiguous) {
  // 40 nm of neon lines on the whole sensor: without the range, several
  // stretches of the list look alike.
  const auto list = shipped_list("ne.txt");
  const AxisPolynomial axis({600.0, 0.08, -1e-6});
  const auto found = lines_through(axis, list, 0.02, 4);
  ASSERT_GE(found.size(), 6u);
  LineMatchOptions options;
  options.range = {{601.0, 640.0}};
  const auto outcome = identify_lines(found, list, options);
  ASSERT_TRUE(outcome.accepted()) << outcome.refusals.front();
  EXPECT_LT(rms_pixel_error(*outcome.polynomial, axis), 0.05);
}

TEST(IdentifyLines, RefusesTooFewLinesAWrongListAndAPoorFit) {
  const auto hg_ar = shipped_list("hg-ar.txt");
  const auto ne = shipped_list("ne.txt");
  auto found = lines_through(kTrueAxis, hg_ar, 0.02, 6);

  const auto few = identify_lines(std::span(found).subspan(0, 4), hg_ar, {});
  EXPECT_FALSE(few.accepted());
  ASSERT_FALSE(few.refusals.empty());
  EXPECT_NE(few.refusals.front().find("--min-lines"), std::string::npos) << few.refusals.front();

  const auto wrong = identify_lines(found, ne, {});
  EXPECT_FALSE(wrong.accepted());

  const auto noisy = identify_lines(lines_through(kTrueAxis, hg_ar, 0.6, 6), hg_ar, {});
  EXPECT_FALSE(noisy.accepted());
  ASSERT_FALSE(noisy.refusals.empty());
}

// --- the file -------------------------------------------------------------

class CalibrationFile : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() / ("calibration-test-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(directory_);
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) saved_xdg_ = xdg;
    ::setenv("XDG_CONFIG_HOME", (directory_ / "config").c_str(), 1);
  }
  void TearDown() override {
    if (saved_xdg_) {
      ::setenv("XDG_CONFIG_HOME", saved_xdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(directory_);
  }

  static Calibration sample(std::string instrument = "QZ7-1699") {
    Calibration calibration;
    calibration.instrument = std::move(instrument);
    calibration.firmware_version = "1.1.0";
    calibration.coefficients = {352.0, 1.02, -8e-5};
    calibration.created = "2024-05-17T09:41:02.000123Z";
    calibration.created_by = "test";
    calibration.line_list = "hg-ar.txt";
    calibration.source = "synthetic";
    for (const double value : {365.015, 435.833, 546.075, 696.543, 763.511, 852.144}) {
      calibration.lines.push_back({pixel_of(kTrueAxis, value) + 0.01, value, "x"});
    }
    return calibration;
  }

  fs::path directory_;
  std::optional<std::string> saved_xdg_;
};

TEST_F(CalibrationFile, RoundTripsEveryMemberExactly) {
  const auto path = directory_ / "a.json";
  const auto written = sample();
  ASSERT_TRUE(write_calibration_file(path, written));
  auto read = read_calibration_file(path);
  ASSERT_TRUE(read) << read.error().message;
  const auto& back = read.value();
  EXPECT_EQ(back.instrument, written.instrument);
  EXPECT_EQ(back.firmware_version, written.firmware_version);
  EXPECT_EQ(back.unit, "nm");
  EXPECT_EQ(back.quantity, "wavelength");
  EXPECT_EQ(back.coefficients, written.coefficients);  // bit for bit
  EXPECT_EQ(back.created, written.created);
  ASSERT_EQ(back.lines.size(), written.lines.size());
  for (std::size_t i = 0; i < back.lines.size(); ++i) {
    EXPECT_EQ(back.lines[i].pixel, written.lines[i].pixel);
    EXPECT_EQ(back.lines[i].reference, written.lines[i].reference);
  }
  EXPECT_NEAR(back.rms().pixels, 0.01, 2e-3);
  EXPECT_EQ(back.identity(), "QZ7-1699 firmware 1.1.0, made 2024-05-17T09:41:02.000123Z");
}

TEST_F(CalibrationFile, RefusesWhatIsNotACalibration) {
  const auto valid = calibration_json(sample());
  ASSERT_TRUE(parse_calibration(valid));
  const std::vector<std::pair<std::string, std::string>> broken = {
      {"\"instrument-calibration\"", "\"something-else\""},
      {"\"format_version\": 1", "\"format_version\": 2"},
      {"\"order\": 2", "\"order\": 4"},
      {"\"order\": 2", "\"order\": 1"},  // three coefficients for order 1
      {"1.02", "\"1.02\""},
      {"\"instrument\": \"QZ7-1699\"", "\"instrument\": 1699"},
      {"\"unit\": \"nm\"", "\"unit\": \"\""},
  };
  for (const auto& [from, to] : broken) {
    auto text = valid;
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    EXPECT_FALSE(parse_calibration(text)) << to;
  }
  EXPECT_FALSE(parse_calibration("[1, 2]"));
  EXPECT_FALSE(parse_calibration("{\"format\": \"instrument-calibration\""));
}

TEST_F(CalibrationFile, IsReplacedWholeOrNotAtAll) {
  const auto path = directory_ / "sub" / "dir" / "c.json";
  ASSERT_TRUE(write_calibration_file(path, sample()));  // creates the directories
  const auto before = calibration_json(sample());
  // A directory where the file should go cannot be replaced: the old file stays.
  fs::permissions(path.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
  auto other = sample();
  other.coefficients = {1, 2, 3};
  const auto refused = write_calibration_file(path, other);
  fs::permissions(path.parent_path(), fs::perms::owner_all);
  if (::geteuid() != 0) {
    EXPECT_FALSE(refused);
  }
  if (!refused) {
    std::ifstream in(path);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, before);
  }
}

TEST_F(CalibrationFile, IsFoundByInstrumentAndFirmwareInTheConfigurationDirectory) {
  EXPECT_EQ(calibration_directory(), directory_ / "config" / "instrumentctl" / "calibration");
  // Whatever the device calls itself, the name stays one file in the directory.
  EXPECT_EQ(calibration_file_name("QZ7-1699", "1.1.0"), "QZ7-1699_1.1.0.json");
  EXPECT_EQ(calibration_file_name("../../x\\x1B", "a/b"), ".._.._x_x1B_a_b.json");
  EXPECT_EQ(firmware_version_key("version=1.1.0;build=v1.1.0-12-gabc1234"), "1.1.0");
  EXPECT_EQ(firmware_version_key("build=x;version=2.0"), "2.0");
  EXPECT_EQ(firmware_version_key(""), kUnknownFirmwareVersion);

  auto none = choose_calibration("QZ7-1699", "1.1.0", std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none.value().calibration);
  EXPECT_TRUE(none.value().warnings.empty());

  ASSERT_TRUE(write_calibration_file(*calibration_directory() / calibration_file_name("QZ7-1699", "1.1.0"), sample()));
  auto found = choose_calibration("QZ7-1699", "1.1.0", std::nullopt);
  ASSERT_TRUE(found);
  ASSERT_TRUE(found.value().calibration);
  EXPECT_EQ(found.value().calibration->coefficients, sample().coefficients);
  // Another firmware version has its own file.
  EXPECT_FALSE(choose_calibration("QZ7-1699", "1.2.0", std::nullopt).value().calibration);

  // A file whose members name another instrument is not used.
  const auto odd = *calibration_directory() / calibration_file_name("QZ7/1699", "1.1.0");
  ASSERT_TRUE(write_calibration_file(odd, sample("QZ7_1699")));
  auto mismatched = choose_calibration("QZ7/1699", "1.1.0", std::nullopt);
  ASSERT_TRUE(mismatched);
  EXPECT_FALSE(mismatched.value().calibration);
  EXPECT_EQ(mismatched.value().warnings.size(), 1u);
}

TEST_F(CalibrationFile, GivenExplicitlyMustBelongToTheInstrument) {
  const auto path = directory_ / "given.json";
  ASSERT_TRUE(write_calibration_file(path, sample()));
  auto same = choose_calibration("QZ7-1699", "1.1.0", path);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same.value().calibration);
  EXPECT_TRUE(same.value().warnings.empty());
  auto newer_firmware = choose_calibration("QZ7-1699", "1.2.0", path);
  ASSERT_TRUE(newer_firmware);
  EXPECT_TRUE(newer_firmware.value().calibration);
  EXPECT_EQ(newer_firmware.value().warnings.size(), 1u);
  EXPECT_FALSE(choose_calibration("QZ7-2000", "1.1.0", path));
  EXPECT_FALSE(choose_calibration("QZ7-1699", "1.1.0", directory_ / "missing.json"));
}

TEST(LineListFile, ReadsTheShippedListsAndRefusesMalformedOnes) {
  const auto list = shipped_list("hg-ar.txt");
  EXPECT_EQ(list.unit, "nm");
  EXPECT_EQ(list.quantity, "wavelength");
  EXPECT_NE(list.source.find("NIST"), std::string::npos);
  EXPECT_TRUE(std::is_sorted(list.lines.begin(), list.lines.end(),
                             [](const auto& a, const auto& b) { return a.value < b.value; }));
  EXPECT_EQ(list.lines.front().label, "Hg I");
  EXPECT_NE(shipped_list("ne.txt").source.find("NIST"), std::string::npos);

  EXPECT_TRUE(parse_line_list("500\n400 x\n", "two"));
  EXPECT_FALSE(parse_line_list("500\n", "one"));
  EXPECT_FALSE(parse_line_list("500\nabc\n", "word"));
  EXPECT_FALSE(parse_line_list("500\n400nm\n", "glued"));
  EXPECT_FALSE(parse_line_list("500\ninf\n", "infinite"));
}

}  // namespace
}  // namespace instrument
