#pragma once

namespace kiv {

// The account's display settings: visual density and text scale.
struct DisplaySettings {
  double density = 0.0;
  double scale = 1.0;

  bool operator==(const DisplaySettings&) const = default;
};

}  // namespace kiv
