/*
 * Finds eigenvectors in two stages. `leadingEigenvectors` starts from random rows, multiplies them
 * by the matrix and orthonormalises them in turn, then passes a small count × count projection to
 * `symmetricEigen` and turns its answer back into rows of length n. `symmetricEigen` rotates its
 * own copy of the matrix until it is nearly diagonal. Nothing is kept between calls. No size is
 * checked, so a matrix must hold at least n * n values.
 */
#pragma once

// The little dense linear algebra the voice-print training needs: symmetric eigenvectors by
// Jacobi rotations, and the leading eigenvectors of a large symmetric matrix by subspace
// iteration. Matrices are row-major vectors of doubles.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <random>
#include <vector>

namespace quillmere::voices {

using Matrix = std::vector<double>;

/// Eigenvalues (descending) and eigenvectors (as the rows of `vectors`) of the symmetric n × n
/// matrix `a`.
inline void symmetricEigen(Matrix a, std::size_t n, std::vector<double>& values, Matrix& vectors) {
    // Collects the product of all rotations; its columns end up as the eigenvectors, which is why
    // it starts as the identity.
    Matrix v(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i)
        v[i * n + i] = 1;
    for (int sweep = 0; sweep < 60; ++sweep) {
        double off = 0, diagonal = 0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j)
                (i == j ? diagonal : off) += a[i * n + j] * a[i * n + j];
        // Both sums are of squares, so 1e-22 means off-diagonal entries about 1e-11 the size of
        // the diagonal, whatever the matrix's scale. With `<=`, an all-zero matrix stops at once
        // (0 <= 0).
        if (off <= 1e-22 * diagonal)
            break;
        for (std::size_t p = 0; p + 1 < n; ++p)
            for (std::size_t q = p + 1; q < n; ++q) {
                const double apq = a[p * n + q];
                // Also keeps the division by `apq` below away from zero.
                if (std::fabs(apq) < 1e-300)
                    continue;
                const double theta = (a[q * n + q] - a[p * n + p]) / (2 * apq);
                // The smaller root of t² + 2·theta·t − 1 = 0, so |t| <= 1 and the turn is at most
                // 45°. For the entries 2, 1, 1, 2: theta = 0, t = 1, c = s ≈ 0.707, and the
                // diagonal becomes 1 and 3.
                const double t = (theta >= 0 ? 1 : -1) /
                                 (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (std::size_t k = 0; k < n; ++k) {
                    const double akp = a[k * n + p], akq = a[k * n + q];
                    a[k * n + p] = c * akp - s * akq;
                    a[k * n + q] = s * akp + c * akq;
                }
                // The row pass must work on what the column pass has written: only both together
                // keep the eigenvalues and the symmetry.
                for (std::size_t k = 0; k < n; ++k) {
                    const double apk = a[p * n + k], aqk = a[q * n + k];
                    a[p * n + k] = c * apk - s * aqk;
                    a[q * n + k] = s * apk + c * aqk;
                }
                for (std::size_t k = 0; k < n; ++k) {
                    const double vkp = v[k * n + p], vkq = v[k * n + q];
                    v[k * n + p] = c * vkp - s * vkq;
                    v[k * n + q] = s * vkp + c * vkq;
                }
            }
    }
    // Indices are sorted instead of values, so that each eigenvector can follow its eigenvalue.
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(),
              [&](std::size_t x, std::size_t y) { return a[x * n + x] > a[y * n + y]; });
    values.assign(n, 0);
    vectors.assign(n * n, 0);
    for (std::size_t r = 0; r < n; ++r) {
        values[r] = a[order[r] * n + order[r]];
        for (std::size_t k = 0; k < n; ++k)
            vectors[r * n + k] = v[k * n + order[r]];
    }
}

/// The `count` leading eigenvectors (rows of the result, count × n) of the symmetric n × n `a`.
inline Matrix leadingEigenvectors(const Matrix& a, std::size_t n, std::size_t count,
                                  std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0, 1);
    Matrix q(count * n);  // rows
    for (auto& x : q)
        x = normal(random);
    auto orthonormalise = [&](Matrix& rows) {
        for (std::size_t r = 0; r < count; ++r) {
            double* row = &rows[r * n];
            // The second pass removes what rounding left of the earlier rows after the first.
            for (int pass = 0; pass < 2; ++pass)
                for (std::size_t p = 0; p < r; ++p) {
                    const double* other = &rows[p * n];
                    double dot = 0;
                    for (std::size_t k = 0; k < n; ++k)
                        dot += row[k] * other[k];
                    for (std::size_t k = 0; k < n; ++k)
                        row[k] -= dot * other[k];
                }
            double length = 0;
            for (std::size_t k = 0; k < n; ++k)
                length += row[k] * row[k];
            // The floor keeps a row of zeros at zero instead of dividing by zero. `count` should
            // not exceed n, as no more than n rows can be mutually orthogonal.
            length = std::sqrt(std::max(length, 1e-300));
            for (std::size_t k = 0; k < n; ++k)
                row[k] /= length;
        }
    };
    auto multiply = [&](const Matrix& rows) {
        Matrix out(count * n, 0.0);
        for (std::size_t r = 0; r < count; ++r)
            for (std::size_t i = 0; i < n; ++i) {
                const double* ai = &a[i * n];
                const double* row = &rows[r * n];
                double s = 0;
                for (std::size_t k = 0; k < n; ++k)
                    s += ai[k] * row[k];
                out[r * n + i] = s;
            }
        return out;
    };
    orthonormalise(q);
    // Each round scales a row's part along an eigenvector by its eigenvalue: one twice as large
    // gains a factor of 2^8 = 256 in eight rounds. Without orthonormalising in between, the rows
    // would all drift towards the same eigenvector.
    for (int iteration = 0; iteration < 8; ++iteration) {
        q = multiply(q);
        orthonormalise(q);
    }
    // Rayleigh-Ritz in the found subspace.
    const Matrix aq = multiply(q);
    Matrix small(count * count);
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t j = 0; j < count; ++j) {
            double s = 0;
            for (std::size_t k = 0; k < n; ++k)
                s += q[i * n + k] * aq[j * n + k];
            small[i * count + j] = s;
        }
    // Rounding can leave mirrored entries slightly apart; averaging restores the exact symmetry
    // `symmetricEigen` relies on.
    for (std::size_t i = 0; i < count; ++i)
        for (std::size_t j = i + 1; j < count; ++j)
            small[i * count + j] = small[j * count + i] =
                (small[i * count + j] + small[j * count + i]) / 2;
    std::vector<double> values;
    Matrix vectors;
    symmetricEigen(small, count, values, vectors);
    // Each row of `vectors` holds weights over the rows of `q`, so the sums come out in descending
    // order of eigenvalue.
    Matrix result(count * n, 0.0);
    for (std::size_t r = 0; r < count; ++r)
        for (std::size_t j = 0; j < count; ++j)
            for (std::size_t k = 0; k < n; ++k)
                result[r * n + k] += vectors[r * count + j] * q[j * n + k];
    return result;
}

}  // namespace quillmere::voices
