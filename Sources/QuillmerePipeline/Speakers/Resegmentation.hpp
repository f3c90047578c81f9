#pragma once

#include <deque>
#include <map>

#include "QuillmerePipeline/Speakers/Moments.hpp"
#include "QuillmerePipeline/Speakers/Piece.hpp"

namespace quillmere::diarization {

/// The pooled frames of each group's pieces (pieces of no group left out), by group.
std::map<int, Moments> groupMoments(const std::deque<Piece>& pieces);

/// A group with less speech than `shortestSeconds` is too little to be a voice of its own: it is
/// a stray part of another, and joins the group it is closest to (by the distance of their
/// Gaussians, pitch weighed by `pitchWeight`), the smallest first, until every group has enough
/// or one is left. Pieces of no group are those the clustering did not see: when it saw one in
/// k, a group needs k times `shortestSeconds`.
void foldShortGroups(std::deque<Piece>& pieces, double shortestSeconds, double pitchWeight);

/// Re-segmentation: every piece goes to the group whose Gaussian explains its own frames best, in
/// up to `rounds` rounds, until none moves.
void reassignPieces(std::deque<Piece>& pieces, int rounds = 5);

}  // namespace quillmere::diarization
