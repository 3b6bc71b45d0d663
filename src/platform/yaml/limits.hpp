// The limits the YAML reader enforces on a text, so that any text, however
// large or hostile, is read in bounded time and memory.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quellmar::yaml {

// A count equal to its limit passes; one more fails.
struct Limits {
  // Parse events in the whole text: stream, document, mapping and sequence
  // starts and ends, scalars, aliases.
  std::size_t max_events = 1'000'000;
  std::size_t max_aliases = 50'000;
  std::size_t max_anchors = 50'000;
  // Nesting depth of mappings and sequences.
  std::size_t max_depth = 2'000;
  std::size_t max_documents = 1'024;
  // Scalars, mappings and sequences of the text; in the value tree, each
  // entry that a merge key offers adds two more (its key and its value), so
  // that merging cannot make the tree much larger than its text.
  std::size_t max_nodes = 250'000;
  // Total bytes of all scalar values; and apart from them, total bytes of
  // the texts a reader takes from the text into its records, which aliases
  // could otherwise multiply (a long scalar named by every item of a list).
  std::size_t max_scalar_bytes = 64 * 1024 * 1024;
  // Total bytes of the tags of all nodes, as resolved. A %TAG directive lets
  // a short tag stand for a long prefix, so without this bound a small text
  // could make every node carry megabytes of tag.
  std::size_t max_tag_bytes = 64 * 1024 * 1024;
  // At the end of each document: once this many aliases have been met, there
  // must be at least one anchor and at most |max_aliases_per_anchor| aliases
  // per anchor, over everything met so far. Stops a few anchors from being
  // replayed over and over.
  std::size_t alias_ratio_threshold = 100;
  std::size_t max_aliases_per_anchor = 10;
  // Alias replays allowed per parse event of the document (one event per
  // scalar and alias, two per mapping or sequence).
  std::size_t replays_per_event = 100;
  // Mappings and sequences open at once along the path that a reader descends.
  std::size_t max_reading_depth = 128;
};

}  // namespace quellmar::yaml
