#pragma once
// URLs by the WHATWG URL standard (UTF-8 only): parsing with or without a
// base, the normal form written back by href(), path-segment appends with
// percent-encoding, and form encoding of query strings.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace kiv::matrix::util {

struct UrlError : Error {
  using Error::Error;
};

class Url {
 public:
  // Fails with UrlError and a short English reason ("relative URL without a
  // base", "invalid port number", "invalid host", ...).
  static Url parse(std::string_view input, const Url* base = nullptr);
  static std::optional<Url> try_parse(std::string_view input, const Url* base = nullptr);

  // Resolves a relative reference against this URL.
  Url join(std::string_view reference) const { return parse(reference, this); }

  std::string href() const;  // the normal form
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  const std::optional<std::string>& host() const { return host_; }  // serialised, IPv6 in brackets
  std::optional<std::uint16_t> port() const { return port_; }       // none when default
  std::uint16_t port_or_default() const;
  std::string path() const;  // serialised path
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool is_special() const;
  bool has_opaque_path() const { return opaque_path_; }
  // "scheme://host[:port]" for http(s); empty for other schemes.
  std::string origin() const;

  // Path-segment editing for URLs with a hierarchical path; both fail with
  // UrlError("invalid URL") for an opaque path ("mailto:x").
  Url& pop_if_empty();
  Url& push_segment(std::string_view raw);  // percent-encodes the segment
  void set_query(std::optional<std::string> query) { query_ = std::move(query); }
  void set_fragment(std::optional<std::string> fragment) { fragment_ = std::move(fragment); }

  bool operator==(const Url& other) const { return href() == other.href(); }

 private:
  friend class UrlParser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// One path segment: everything but unreserved and sub-delimiter characters
// (and "/" and "%") percent-encoded, so a room id or event id stays one segment.
std::string percent_encode_path_segment(std::string_view raw);

// application/x-www-form-urlencoded: "a=b&c=d", spaces as "+".
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);
std::string form_urlencode_component(std::string_view raw);

// Percent-decoding (invalid escapes are kept as they are).
std::string percent_decode(std::string_view s);

}  // namespace kiv::matrix::util
