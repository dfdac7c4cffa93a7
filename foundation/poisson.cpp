// Regularized incomplete gamma function Q(a, x), after the series and continued
// fraction of Numerical Recipes (gser, gcf) with their tolerances.
#include "foundation/poisson.h"
#include <cmath>
#include "foundation/soft_assert.h"

// Computes Q(a, x) by one of two expansions, chosen at x = a + 1 because each converges quickly
// only on its own side. Below that point the series gives P and its complement is returned; from
// there up the continued fraction gives Q directly. Both scale their result by exp(-x + a ln x -
// ln Gamma(a)), combined as logarithms so that the separate factors cannot overflow.
static const char SRC_ID[] = "poisson.cpp r1";

namespace {
constexpr int MAX_ITERATIONS = 1000;
constexpr double EPS = 3e-7;
constexpr double FPMIN = 1e-30;
}  // namespace

double poisson_log_gamma(double x) {
    static const double coefficients[6] = {76.18009172947146,     -86.50532032941678,
                                           24.01409824083091,     -1.231739572450155,
                                           0.001208650973866179, -5.395239384953e-06};
    double y = x;
    double t = x + 5.5;
    t -= (x + 0.5) * std::log(t);
    double ser = 1.000000000190015;
    for (double c : coefficients) ser += c / ++y;
    return -t + std::log(2.5066282746310007 * ser / x);
}

void poisson_gamma_series(double* p, double a, double x, double* log_gamma_a) {
    *log_gamma_a = poisson_log_gamma(a);
    if (x <= 0.0) {
        *p = 0.0;
        return;
    }
    double ap = a;
    double del = 1.0 / a;
    double sum = del;
    for (int n = 1; n <= MAX_ITERATIONS; ++n) {
        ap += 1.0;
        // Each term is the previous one times x / (a + n): a = 2 and x = 1 give 1/2, 1/6, 1/24.
        del *= x / ap;
        sum += del;
        if (std::fabs(del) < std::fabs(sum) * EPS) break;
    }
    *p = sum * std::exp(-x + a * std::log(x) - *log_gamma_a);
}

void poisson_gamma_cont_fraction(double* q, double a, double x, double* log_gamma_a) {
    *log_gamma_a = poisson_log_gamma(a);
    double b = x + 1.0 - a;
    double c = 1.0 / FPMIN;
    double d = 1.0 / b;
    double h = d;
    for (int i = 1; i <= MAX_ITERATIONS; ++i) {
        double an = -i * (i - a);
        b += 2.0;
        d = an * d + b;
        // A denominator near zero is lifted to FPMIN so that the reciprocal taken below stays
        // finite.
        if (std::fabs(d) < FPMIN) d = FPMIN;
        c = b + an / c;
        if (std::fabs(c) < FPMIN) c = FPMIN;
        d = 1.0 / d;
        double del = d * c;
        h *= del;
        if (std::fabs(del - 1.0) < EPS) break;
    }
    *q = std::exp(-x + a * std::log(x) - *log_gamma_a) * h;
}

double poisson_gamma_q(double a, double x) {
    SOFT_ASSERT(x >= 0.0);
    SOFT_ASSERT(a > 0.0);
    // The negated comparisons also catch NaN, which would pass a plain a <= 0 or x <= 0 test.
    if (!(a > 0.0)) return 0.0;
    if (!(x > 0.0)) return 1.0;
    double value = 0.0;
    double log_gamma_a = 0.0;
    if (x < a + 1.0) {
        poisson_gamma_series(&value, a, x, &log_gamma_a);
        return 1.0 - value;
    }
    poisson_gamma_cont_fraction(&value, a, x, &log_gamma_a);
    return value;
}
