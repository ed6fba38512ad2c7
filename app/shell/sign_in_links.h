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

// The registration code a text is or an invitation link carries, or none.
std::optional<QString> registrationCode(const QString& text);

}  // namespace kiv
