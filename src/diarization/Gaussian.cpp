#include "diarization/Gaussian.h"

#include <cmath>
#include <limits>

namespace quorvel::diarization {

GaussianStats::GaussianStats(int dims)
    : dims_(dims),
      sum_(static_cast<std::size_t>(dims), 0.0),
      outer_(static_cast<std::size_t>(dims) * static_cast<std::size_t>(dims), 0.0) {}

void GaussianStats::add(const float* frame) {
    const auto d = static_cast<std::size_t>(dims_);
    count_ += 1.0;
    for (std::size_t i = 0; i < d; ++i) {
        double xi = frame[i];
        sum_[i] += xi;
        double* row = outer_.data() + i * d;
        for (std::size_t j = i; j < d; ++j) row[j] += xi * frame[j];
    }
}

void GaussianStats::merge(const GaussianStats& other) {
    count_ += other.count_;
    for (std::size_t i = 0; i < sum_.size(); ++i) sum_[i] += other.sum_[i];
    for (std::size_t i = 0; i < outer_.size(); ++i) outer_[i] += other.outer_[i];
}

std::vector<double> GaussianStats::mean() const {
    std::vector<double> m(sum_.size(), 0.0);
    if (count_ <= 0.0) return m;
    for (std::size_t i = 0; i < m.size(); ++i) m[i] = sum_[i] / count_;
    return m;
}

std::vector<double> GaussianStats::variance() const {
    const auto d = static_cast<std::size_t>(dims_);
    std::vector<double> m = mean();
    std::vector<double> v(d, 1.0);
    if (count_ <= 0.0) return v;
    for (std::size_t i = 0; i < d; ++i) v[i] = std::max(outer_[i * d + i] / count_ - m[i] * m[i], 1e-4);
    return v;
}

double GaussianStats::logDetCovariance() const {
    const auto d = static_cast<std::size_t>(dims_);
    if (count_ <= 1.0 || d == 0) return 0.0;
    std::vector<double> m = mean();
    std::vector<double> c(d * d);
    double trace = 0.0;
    for (std::size_t i = 0; i < d; ++i) {
        for (std::size_t j = i; j < d; ++j) {
            double value = outer_[i * d + j] / count_ - m[i] * m[j];
            c[i * d + j] = value;
            c[j * d + i] = value;
        }
        trace += c[i * d + i];
    }
    double ridge = 1e-3 * trace / static_cast<double>(d) + 1e-8;
    for (std::size_t i = 0; i < d; ++i) c[i * d + i] += ridge;
    // Cholesky: log|C| = 2 Σ log L_ii.
    double logDet = 0.0;
    for (std::size_t j = 0; j < d; ++j) {
        double diagonal = c[j * d + j];
        for (std::size_t k = 0; k < j; ++k) diagonal -= c[j * d + k] * c[j * d + k];
        if (diagonal <= 0.0) diagonal = ridge;
        double l = std::sqrt(diagonal);
        c[j * d + j] = l;
        logDet += 2.0 * std::log(l);
        for (std::size_t i = j + 1; i < d; ++i) {
            double value = c[i * d + j];
            for (std::size_t k = 0; k < j; ++k) value -= c[i * d + k] * c[j * d + k];
            c[i * d + j] = value / l;
        }
    }
    return logDet;
}

double likelihoodGain(const GaussianStats& a, const GaussianStats& b) {
    GaussianStats joined = a;
    joined.merge(b);
    return 0.5 * (joined.count() * joined.logDetCovariance() - a.count() * a.logDetCovariance() -
                  b.count() * b.logDetCovariance());
}

double deltaBic(const GaussianStats& a, const GaussianStats& b, double lambda) {
    double n = a.count() + b.count();
    double d = a.dims();
    double parameters = d + d * (d + 1.0) / 2.0;
    return likelihoodGain(a, b) - lambda * 0.5 * parameters * std::log(n);
}

}  // namespace quorvel::diarization
