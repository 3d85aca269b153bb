/*
 * Builds one name filter from the allowed types, waits in a modal open dialog, and returns the
 * absolute path of the picked file.
 */
#include "ui/QtFileChooser.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QStringList>

namespace kova {

std::optional<std::string> QtFileChooser::chooseFile(const FileChooserSpec& request) {
    QStringList patterns;
    for (const std::string& type : request.allowedTypes) {
        patterns << QStringLiteral("*.") + QString::fromStdString(type);
    }
    // Types "txt" and "json" give "(*.txt *.json)"; with no types the filter is empty and
    // restricts nothing.
    const QString filter =
        patterns.isEmpty() ? QString() : QStringLiteral("(%1)").arg(patterns.join(' '));
    const QString chosen = QFileDialog::getOpenFileName(
        nullptr, QString::fromStdString(request.title), QString(), filter);
    if (chosen.isEmpty()) return std::nullopt;
    const QFileInfo info(chosen);
    if (!info.isFile()) return std::nullopt;
    return info.absoluteFilePath().toStdString();
}

}  // namespace kova
