#pragma once

// The two service links the sign-in gate recognises: a profile link and an
// account invitation (registration code).

#include <optional>

#include <QString>

namespace kiv {

// The service's web host of profile and invitation links (KIV_WEB_HOST
// overrides it).
QString serviceWebHost();

// The lower-case login a profile link names, or none.
std::optional<QString> profileLogin(const QString& text);

// "@" and the local part of a Matrix user id (or of a login); empty when
// that part is empty.
QString kivHandle(const QString& userId);

// The secure web link that shares a user's profile.
QString kivProfileLink(const QString& userId);

// The peer a typed login or link names: a profile link's login, a login
// without its "@" in lower case, else the trimmed text as typed.
QString kivRecipient(const QString& typed);

// The registration code a text is or an invitation link carries, or none.
std::optional<QString> registrationCode(const QString& text);

}  // namespace kiv
