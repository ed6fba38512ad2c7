/*
 * Works out whom a message body names. Role mentions take two steps: role_mention_slugs cuts the
 * slugs out of the body, and collect_role_members matches them against role_slug of the configured
 * roles. collect_mentioned_members then joins that set with the direct mentions found by
 * body_mentions_user. Both slug functions use the same run splitter and lower-casing, so a typed
 * slug and a role name can meet in one form.
 */
#include "messages/mentions.hpp"

#include "messages/records.hpp"
#include "util/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace kiv::worker {
namespace {

// Compared as raw UTF-8 bytes, so a marker in other letter case is not found.
constexpr std::string_view kRoleMarker = "@роль:";

bool is_white_space(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE) != 0;
}

bool is_word_char(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  return cp == '_' || u_isalpha(c) || u_isdigit(c);
}

// The root locale keeps slugs equal on machines with different language settings.
std::string lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Calls `word` with each maximal run of code points for which `inside` holds.
template <class Inside, class Word>
void for_each_run(std::string_view text, Inside inside, Word word) {
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    // next_code_point moves `i` on, so the beginning of the code point is kept: a run ends before
    // it.
    const std::size_t at = i;
    const char32_t cp = matrix::util::next_code_point(text, i);
    if (inside(cp)) {
      if (start == std::string_view::npos) {
        start = at;
      }
    } else if (start != std::string_view::npos) {
      word(text.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  // A run that reaches the end of the text has no following code point to close it.
  if (start != std::string_view::npos) {
    word(text.substr(start));
  }
}

}  // namespace

bool contains_at_sign(std::string_view body) { return body.find('@') != std::string_view::npos; }

// Looks anywhere in the body, so it can be true where role_mention_slugs finds nothing: "x@роль:a"
// has the marker inside a word.
bool has_role_mention(std::string_view body) {
  return body.find(kRoleMarker) != std::string_view::npos;
}

std::set<std::string> role_mention_slugs(std::string_view body) {
  std::set<std::string> slugs;
  for_each_run(
      body, [](char32_t cp) { return !is_white_space(cp); },
      [&](std::string_view word) {
        if (word.substr(0, kRoleMarker.size()) != kRoleMarker) {
          return;
        }
        // "@роль:Team-Lead!)" gives "team-lead". A bare marker adds an empty slug, which
        // collect_role_members never matches.
        std::string_view slug = word.substr(kRoleMarker.size());
        while (!slug.empty() &&
               std::string_view(")?!:,.").find(slug.back()) != std::string_view::npos) {
          slug.remove_suffix(1);
        }
        slugs.insert(lower(slug));
      });
  return slugs;
}

std::string role_slug(std::string_view name) {
  // " Team  Lead #1 " has the runs "Team", "Lead" and "1" and becomes "team-lead-1"; a name
  // without word characters gives an empty slug.
  std::string joined;
  for_each_run(matrix::util::trim_white_space(name), is_word_char, [&](std::string_view word) {
    if (!joined.empty()) {
      joined += '-';
    }
    joined += word;
  });
  return lower(joined);
}

std::set<std::string> collect_role_members(const json& roles_content,
                                           const std::set<std::string>& slugs) {
  std::set<std::string> members;
  const json& roles = path(roles_content, {"roles"});
  if (!roles.is_array()) {
    return members;
  }
  for (const json& role : roles) {
    const json& name = path(role, {"name"});
    if (!name.is_string()) {
      continue;
    }
    const std::string slug = role_slug(name.get_ref<const std::string&>());
    // Roles whose names reduce to the same slug are all taken, and their members merge.
    if (slug.empty() || !slugs.count(slug)) {
      continue;
    }
    const json& list = path(role, {"members"});
    if (!list.is_array()) {
      continue;
    }
    for (const json& m : list) {
      if (m.is_string()) {
        members.insert(m.get<std::string>());
      }
    }
  }
  return members;
}

std::vector<std::string> collect_mentioned_members(
    std::string_view body, const std::vector<matrix::client::Member>& joined,
    const std::string& own_user_id, const std::set<std::string>& role_members) {
  std::vector<std::string> kept;
  // Going through the joined members drops role members who are not in the room; past the cap,
  // later members are left out.
  for (const auto& m : joined) {
    if (kept.size() == kMaxMentions) {
      break;
    }
    if (m.user_id == own_user_id) {
      continue;
    }
    if (body_mentions_user(body, m.user_id) || role_members.count(m.user_id)) {
      kept.push_back(m.user_id);
    }
  }
  return kept;
}

}  // namespace kiv::worker
