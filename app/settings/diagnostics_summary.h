#pragma once

// The settings menu's two diagnostics actions and the report they copy.

#include <functional>

#include <QString>

namespace kiv {

// Heads the report: this build's version and the platform it runs on.
inline constexpr const char* kDiagnosticsReportHeader = "KIV 0.9.4.14 · Linux";
// At most this many bytes are read from the end of each log.
inline constexpr qint64 kDiagnosticsTailBytes = 8192;
inline constexpr int kDiagnosticsReportEntries = 20;

inline constexpr const char* kDiagnosticsOpenFailedText = "Не удалось открыть папку с журналом.";
inline constexpr const char* kDiagnosticsEmptyText = "В журнале пока нет записей.";
inline constexpr const char* kDiagnosticsCopiedText = "Отчёт скопирован.";

// "Открыть журнал сбоев": asks the host to open the folder; notice gets the
// failure text when it did not.
void openDiagnosticsFolder(std::function<void(const QString&)> notice);
// "Скопировать отчёт о сбоях": the report goes to the clipboard; notice gets
// what happened.
void copyDiagnosticsReport(std::function<void(const QString&)> notice);

}  // namespace kiv
