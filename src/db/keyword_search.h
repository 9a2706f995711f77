// One search result, the record every search leg reports in: keyword search
// (DB::SearchKeyword) gives segment and shot hits, the vector and image legs
// of the service give theirs in the same form.
//
// Keyword search splits a query at runs of Unicode white space into terms.
// Terms of three or more code points are answered from the trigram full-text
// indexes, shorter ones by substring matching (the trigram index cannot find
// them); every term must occur in a hit's text. Query text is always text to
// be found: quotes, %, _ and words such as AND or NEAR are never syntax.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

namespace tavik::db {

inline constexpr std::string_view kHitSegment = "segment";
inline constexpr std::string_view kHitShot = "shot";

// Written as JSON with exactly its field names as keys, in this order, every
// key always present.
struct Hit {
  std::string Type;  // "segment" or "shot" from keyword search
  int64_t ID = 0;    // row id of the segment or shot
  std::string VideoID;
  std::string Folder;  // left empty here; callers searching several folders fill it
  std::string Filename;
  std::string Filepath;
  double Start = 0;
  double End = 0;
  std::string Text;  // the segment's text or the shot's description
  double Score = 0;  // 0 for keyword hits; the similarity for vector hits
  std::string GridImage;  // left empty here; the image and vector legs fill it for shots
};
BOOST_DESCRIBE_STRUCT(Hit, (), (Type, ID, VideoID, Folder, Filename, Filepath, Start, End, Text,
                                Score, GridImage))

}  // namespace tavik::db
