// Similar pastes: the words of a text, the score of one candidate against
// a source paste, the result record and the route GET /api/similar/{id}.
// The score is a weighted overlap of keywords (3 each), words (2 each),
// shared n-grams (smaller count, at most 3 each) and source words found in
// the candidate's content (1 each, at most 25). Pure and stateless apart
// from the route, which reads the spool per request; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/response.hpp"
#include "server/model/index.hpp"
#include "server/model/records.hpp"

namespace quillory::handlers {

// Unique words longer than 3 bytes, lower-cased, split at every character
// that is not a Unicode letter or number, in ascending byte order.
std::vector<std::string> similarity_terms(std::string_view text);

double similarity_score(const std::vector<std::string>& terms,
                        const std::vector<std::string>& keywords, const model::Ngrams& ngrams,
                        const model::PasteIndex& candidate,
                        const std::optional<std::string>& content);

struct SimilarResult {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  std::vector<std::string> keywords;
  std::string match_type;
  std::string excerpt;
  std::string url;
  std::string timestamp;
  std::uint64_t size = 0;
  double score = 0;
  std::optional<std::string> source;     // left out when absent
  std::optional<std::string> file_path;  // left out when absent
};

// One result as JSON, members in ascending name order.
std::string write_similar_result(const SimilarResult& r);

// Brings the word lists kept for the route up to the snapshot (the start-up
// warm-up calls it so the first request finds them built).
void build_similar_lists(const std::string& spool, const std::shared_ptr<const IndexSnapshot>& snap);

// GET /api/similar/{id}?limit=N
qy::http::Response similar_pastes(qy::http::Request& req);

}  // namespace quillory::handlers
