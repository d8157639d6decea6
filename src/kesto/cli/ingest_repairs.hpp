#pragma once

// What an ingest mends before it writes, when an earlier maintenance run was killed or lost
// its work: a collection that an interrupted reindex emptied and did not refill, and a graph
// that holds nothing of an axis whose documents are ingested (emptied, replaced, or left by a
// graph build that never finished). Both read the axis again from every folder it can be read
// from (ingestion/axis_sources.hpp) and say so.
//
// Runs on the caller's thread, with the collection's manifest lock held by the caller.

#include <string>
#include <vector>

#include "kesto/core/axis.hpp"
#include "kesto/core/config.hpp"
#include "kesto/ingestion/axis_sources.hpp"
#include "kesto/system/factory.hpp"

namespace kesto::cli {

// When a reindex emptied `collection` (of the prose axis `axis`) and was stopped before it
// refilled it, ingests every document of the axis's sources again (each replacing what is
// stored under its id), brings the collection's folder records to what it stored
// (ingestion::keep_records_to_stored; the caller holds the record lock), takes the collection
// off the reindex record and returns true. When no source can be read it logs why, keeps the
// record and returns false; false also when no reindex is pending. Errors of the store reach the caller; ValueError for
// the code axis.
bool finish_interrupted_reindex(const Settings& settings, const system::KestoSystem& system, Axis axis,
                                const std::string& collection);

// For every axis of which the graph holds nothing although its manifests list ingested
// documents: feeds the graph again from the axis's sources and records the full feed, with a
// warning; an axis whose sources cannot be read is reported with the rebuild command to run.
// Does nothing when the graph is off. Never throws an ordinary error (logged and swallowed).
void mend_graph(const system::KestoSystem& system, const Settings& settings);

// Feeds the graph of `system` with the code documents of the folders in batches of 200 (the
// code tree is never held whole; a document id already fed is skipped); the number fed.
// The reader's errors reach the caller; with `strict`, the graph store's too (feed_graph),
// which otherwise are logged and swallowed batch by batch.
std::size_t feed_code_graph(const system::KestoSystem& system, const Settings& settings,
                            const std::vector<ingestion::AxisSource>& sources, bool strict = false);

}  // namespace kesto::cli
