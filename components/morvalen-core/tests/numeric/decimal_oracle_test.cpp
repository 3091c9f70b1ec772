// Random 34-digit operands checked against an independent implementation:
// Python's decimal module with a 34-digit, half-even context, run once for
// the whole batch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "morvalen_core/decimal.h"

namespace morvalen_core::decimal {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

constexpr const char* kOracleScript = R"(import sys
from decimal import Decimal, Context, ROUND_HALF_EVEN
ctx = Context(prec=34, rounding=ROUND_HALF_EVEN, Emax=999999, Emin=-999999)
out = []
for line in open(sys.argv[1]):
    op, *args = line.split()
    a = Decimal(args[0])
    if op == "add":
        r = ctx.add(a, Decimal(args[1]))
    elif op == "mul":
        r = ctx.multiply(a, Decimal(args[1]))
    elif op == "div":
        r = ctx.divide(a, Decimal(args[1]))
    else:
        r = ctx.sqrt(a)
    out.append(str(r))
sys.stdout.write("\n".join(out) + "\n")
)";

struct OracleCase {
  std::string op;
  Dec a;
  Dec b;
};

class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  // Mostly full 34-digit coefficients, some short ones, exponents close
  // enough that sums overlap and cancel.
  Dec operand(bool positive, size_t max_digits = 34) {
    size_t n =
        pick(0, 3) == 0 ? static_cast<size_t>(pick(1, static_cast<int>(max_digits))) : max_digits;
    Digits d(n);
    d[0] = static_cast<uint8_t>(pick(1, 9));
    for (size_t i = 1; i < n; ++i) d[i] = static_cast<uint8_t>(pick(0, 9));
    // Runs of zeros and nines put ties and carries at the rounding digit.
    if (pick(0, 4) == 0) {
      uint8_t fill = pick(0, 1) == 0 ? 0 : 9;
      for (size_t i = static_cast<size_t>(pick(1, static_cast<int>(n))); i < n; ++i) d[i] = fill;
    }
    auto sign = static_cast<int8_t>(positive || pick(0, 1) == 0 ? 1 : -1);
    return Dec::finite(sign, std::move(d), pick(-40, 40));
  }
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

 private:
  std::mt19937_64 rng_;
};

// The value with trailing zeros moved into the exponent, for comparing
// results whose exponent legitimately differs.
Dec reduced(Dec d) {
  if (!d.is_finite() || d.is_zero()) return d;
  while (d.digits.size() > 1 && d.digits.back() == 0) {
    d.digits.pop_back();
    ++d.exp;
  }
  return d;
}

// Ours: the square root at 80 working digits, rounded to 34.
std::optional<Dec> our_sqrt(const Dec& a) {
  Dec w = hp_sqrt(a, 80);
  return finish(w.sign, w.digits, w.exp);
}

TEST(DecimalOracle, RandomOperandsAgreeWithPythonDecimal) {
  if (access(kPython, X_OK) != 0) GTEST_SKIP() << kPython << " is not available";

  constexpr uint64_t kSeed = 20240611;
  constexpr int kPerOp = 1000;
  Generator gen(kSeed);
  std::vector<OracleCase> cases;
  for (int i = 0; i < kPerOp; ++i) {
    Dec a = gen.operand(false);
    Dec b = gen.operand(false);
    // Every fourth sum lines the exponents up so that digits cancel.
    if (i % 4 == 0) b.exp = a.exp + gen.pick(-2, 2);
    cases.push_back({"add", a, b});
    cases.push_back({"mul", gen.operand(false), gen.operand(false)});
    cases.push_back({"div", gen.operand(false), gen.operand(false)});
    // Longer exact operands (text-born) take the multi-word division path.
    if (i % 8 == 0) cases.push_back({"div", gen.operand(false, 60), gen.operand(false, 90)});
    cases.push_back({"sqrt", gen.operand(true), Dec()});
  }

  const auto dir = std::filesystem::temp_directory_path() /
                   ("morvalen_decimal_oracle_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto script_path = dir / "oracle.py";
  const auto cases_path = dir / "cases.txt";
  {
    std::ofstream(script_path) << kOracleScript;
    std::ofstream out(cases_path);
    for (const auto& c : cases) {
      out << c.op << ' ' << to_string(c.a);
      if (c.op != "sqrt") out << ' ' << to_string(c.b);
      out << '\n';
    }
  }

  std::string command =
      std::string(kPython) + " " + script_path.string() + " " + cases_path.string();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) output.append(buf, n);
  int status = pclose(pipe);
  std::filesystem::remove_all(dir);
  ASSERT_EQ(status, 0) << "oracle failed";

  std::istringstream lines(output);
  int mismatches = 0;
  for (const auto& c : cases) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected)) << "oracle gave too few results";
    std::optional<Dec> ours;
    if (c.op == "add") ours = add(c.a, c.b);
    if (c.op == "mul") ours = mul(c.a, c.b);
    if (c.op == "div") ours = div(c.a, c.b);
    if (c.op == "sqrt") ours = our_sqrt(c.a);
    ASSERT_TRUE(ours) << c.op << " gave no value";
    bool same =
        c.op == "sqrt" ? reduced(*ours) == reduced(*parse(expected)) : to_string(*ours) == expected;
    if (!same && ++mismatches <= 10) {
      ADD_FAILURE() << c.op << "(" << to_string(c.a) << ", " << to_string(c.b) << "): ours "
                    << to_string(*ours) << ", oracle " << expected;
    }
  }
  EXPECT_EQ(mismatches, 0) << "seed " << kSeed;
}

}  // namespace
}  // namespace morvalen_core::decimal
