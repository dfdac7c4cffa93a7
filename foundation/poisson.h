// The regularized incomplete gamma function, for the Poisson distribution.
#pragma once

// ln Gamma(x) for x > 0 (Lanczos series).
double poisson_log_gamma(double x);
// P(a, x) by its series; when the series does not converge within 1000 terms P is
// the partial sum reached.
void poisson_gamma_series(double* p, double a, double x, double* log_gamma_a);
// Q(a, x) by its continued fraction (modified Lentz).
void poisson_gamma_cont_fraction(double* q, double a, double x, double* log_gamma_a);
// Q(a, x) = 1 - P(a, x). Asserts x >= 0 and a > 0; outside that domain it gives
// the limits Q(a, 0) = 1 and Q(0+, x) = 0 rather than a NaN.
double poisson_gamma_q(double a, double x);
