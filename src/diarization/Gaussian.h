#pragma once

#include <cstddef>
#include <vector>

namespace quorvel::diarization {

// Sufficient statistics of a set of feature frames: count, sum and sum of outer products.
class GaussianStats {
public:
    explicit GaussianStats(int dims = 0);
    void add(const float* frame);
    void merge(const GaussianStats& other);
    double count() const { return count_; }
    int dims() const { return dims_; }
    // Log-determinant of the full covariance, slightly regularised so short clusters stay finite.
    double logDetCovariance() const;
    std::vector<double> mean() const;
    std::vector<double> variance() const;  // the diagonal

private:
    int dims_;
    double count_ = 0.0;
    std::vector<double> sum_;
    std::vector<double> outer_;  // upper triangle used
};

// Bayesian information criterion gain of modelling `a` and `b` with one full-covariance Gaussian
// instead of two; negative means one model is the better description (same speaker).
double likelihoodGain(const GaussianStats& a, const GaussianStats& b);
double deltaBic(const GaussianStats& a, const GaussianStats& b, double lambda);

}  // namespace quorvel::diarization
