// The settings window's split-tunnel editor: the mode controls, the list text, its
// unsaved-changes guard, "Save" and "Curated".
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>

#include "core/Localization.h"
#include "split_tunnel/EntryText.h"
#include "split_tunnel/SplitModeKeys.h"
#include "ui/Appearance.h"
#include "ui/QtText.h"
#include "ui/SettingsWindowController.h"

namespace kova {

namespace {

// The order of buttons matters: callers compare the response with a button's position, counted
// from 0.
AlertSpec alertOf(std::string title, std::string text, std::vector<std::string> buttons) {
    AlertSpec alert;
    alert.title = std::move(title);
    alert.text = std::move(text);
    alert.buttons = std::move(buttons);
    return alert;
}

}  // namespace

long long SettingsWindowController::segmentMode() const {
    return segments_[1]->isChecked() ? kSplitModeOnly : kSplitModeBypass;
}

// Reads the controls, not the stored mode. In a click handler they already show the new choice,
// which is why loadedSplitMode_ keeps the mode of the text being edited.
long long SettingsWindowController::currentMode() const {
    return splitEnableToggle_->isChecked() ? segmentMode() : kSplitModeOff;
}

// Turning off leaves the segments alone, so the last choice stays visible. setChecked() sends no
// clicked signal, so this doesn't lead back into requestSwitchToMode().
void SettingsWindowController::syncControlsToMode(long long mode) {
    splitEnableToggle_->setChecked(mode != kSplitModeOff);
    if (mode == kSplitModeBypass) segments_[0]->setChecked(true);
    if (mode == kSplitModeOnly) segments_[1]->setChecked(true);
}

void SettingsWindowController::syncControlsFromDefaults() {
    const long long mode = currentSplitMode(ports_.defaults);
    // While off, the segment shows the mode used last: with off stored and a sub-mode of "Only
    // listed", segment 1 is checked under a cleared toggle. Without a stored sub-mode, 0 selects
    // segment 0.
    const long long shown =
        mode == kSplitModeOff ? ports_.defaults.integer("SplitTunnelSubMode", 0) : mode;
    segments_[shown == kSplitModeOnly ? 1 : 0]->setChecked(true);
    splitEnableToggle_->setChecked(mode != kSplitModeOff);
}

std::string SettingsWindowController::editorText() const {
    return splitTextView_->toPlainText().toStdString();
}

void SettingsWindowController::setEditorText(const std::string& text) {
    // Not an edit: the callers update the buttons and status themselves.
    const QSignalBlocker quiet(splitTextView_);
    splitTextView_->setPlainText(qs(text));
}

// A text whose save is still running wins over the stored one. A list never stored reads as empty,
// so an empty editor then counts as unchanged.
std::string SettingsWindowController::storedText(long long mode) const {
    if (const auto pending = pendingTexts_.find(mode); pending != pendingTexts_.end()) {
        return pending->second.text;
    }
    return ports_.defaults.string(textKeyForMode(mode)).value_or("");
}

void SettingsWindowController::loadSplitTextForCurrentMode() {
    // Off is recorded as 0 even though the editor still shows the segment's list, read-only; the
    // next switch then has no edits to ask about.
    loadedSplitMode_ = currentMode();
    setEditorText(storedText(loadedSplitMode_ != kSplitModeOff ? loadedSplitMode_ : segmentMode()));
}

void SettingsWindowController::updateSplitModeUI() {
    const bool on = currentMode() != kSplitModeOff;
    splitInstrLabel_->setText(
        qs(segmentMode() == kSplitModeOnly
               ? L("Only these sites use the VPN — everything else is direct (one domain or "
                   "IP/CIDR per line):")
               : L("These sites bypass the VPN (one domain or IP/CIDR per line):")));
    for (QPushButton* segment : segments_) segment->setEnabled(on);
    // The editor is made read-only, not disabled, so the style doesn't grey its text; the palette
    // below does that in the two groups an enabled widget draws with.
    splitTextView_->setReadOnly(!on);
    splitTextView_->setTextInteractionFlags(on ? Qt::TextEditorInteraction : Qt::NoTextInteraction);
    // The style's own text colours: normal while editable, the disabled one otherwise.
    const QPalette standard = QApplication::palette(splitTextView_);
    const QColor color = standard.color(on ? QPalette::Active : QPalette::Disabled, QPalette::Text);
    QPalette palette = splitTextView_->palette();
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Text, color);
    }
    splitTextView_->setPalette(palette);
    updateSplitButtons();
}

bool SettingsWindowController::splitTextDirty() const {
    const long long mode = currentMode();
    if (mode == kSplitModeOff) return false;
    // Compares the exact text: one added blank line counts as an edit, and removing it makes the
    // list clean again.
    return editorText() != storedText(mode);
}

void SettingsWindowController::updateSplitButtons() {
    const bool on = currentMode() != kSplitModeOff;
    splitLoadButton_->setEnabled(on && !curatedLoading_);
    splitSaveButton_->setEnabled(on && splitTextDirty());
}

void SettingsWindowController::updateSplitStatus() {
    splitStatusLabel_->setText(qs(L("Changes will take effect on next connect")));
}

void SettingsWindowController::textDidChange() {
    updateSplitButtons();
    updateSplitStatus();
}

// Returning true means the save was started, not that it is finished. For mode off there is
// nothing to save, which counts as success.
bool SettingsWindowController::validateAndCommit(long long mode) {
    if (mode == kSplitModeOff) return true;
    const std::string text = editorText();
    const bool valid =
        ports_.lists.validateSplitTunnelEntries(mode, text, [this](const SplitTunnelAlert& alert) {
            ports_.alerts.runModalInFront(
                alertOf(alert.message, alert.informativeText, {alert.button}));
        });
    if (!valid) return false;
    // Until the list is stored (after its entries are resolved), the committed text
    // stands for the stored one, so that the editor reads as saved at once.
    PendingText& pending = pendingTexts_[mode];
    pending.text = text;
    // Counted before the commit, so that a callback finds its entry. If A and then B are saved
    // quickly, the count is 2 and the text B; the first callback leaves 1 and B still stands, the
    // second erases the entry and storedText() reads the stored list again.
    ++pending.outstanding;
    const std::weak_ptr<int> alive = alive_;
    ports_.lists.commitSplitTunnelEntries(
        mode, text, [this, alive, mode](const std::string& status) {
            if (!alive.lock()) return;
            if (auto it = pendingTexts_.find(mode);
                it != pendingTexts_.end() && --it->second.outstanding <= 0) {
                pendingTexts_.erase(it);
            }
            splitStatusLabel_->setText(qs(status));
            updateSplitButtons();
        });
    return true;
}

void SettingsWindowController::saveSplitTunnel() {
    validateAndCommit(currentMode());
    // The committed text now counts as the stored one, so "Save" goes grey at once; after a
    // refusal it stays enabled.
    updateSplitButtons();
}

SettingsWindowController::SaveAnswer SettingsWindowController::askToSaveChanges() {
    const AlertResponse response = ports_.alerts.runModalInFront(alertOf(
        L("Save changes to the list?"), L("Your changes will be lost if you don't save them."),
        {L("Save"), L("Don't Save"), L("Cancel")}));
    switch (response.button) {
        case Save:
            return Save;
        case DontSave:
            return DontSave;
        // Any other response counts as Cancel, the answer that loses no edits.
        default:
            return Cancel;
    }
}

void SettingsWindowController::splitEnableToggled() {
    requestSwitchToMode(splitEnableToggle_->isChecked() ? segmentMode() : kSplitModeOff);
}

void SettingsWindowController::splitModeChanged() {
    requestSwitchToMode(segments_[1]->isChecked() ? kSplitModeOnly : kSplitModeBypass);
}

void SettingsWindowController::requestSwitchToMode(long long target) {
    const long long edited = loadedSplitMode_;
    // For example a click on the segment already selected: nothing is reloaded, so edits stay.
    if (target == edited) {
        syncControlsToMode(target);
        return;
    }
    // splitTextDirty() picks its list by the controls, so they must go back first. After a click
    // on "Only listed" while editing mode 1, it would otherwise compare the mode 1 text with the
    // list of mode 2.
    if (edited != kSplitModeOff) {
        // The controls show the list being edited while the user is asked.
        syncControlsToMode(edited);
        const bool emptyOnlyList = edited == kSplitModeOnly && hostsInText(editorText()).empty();
        // An empty only list can't be saved: its edits are dropped without a question.
        if (!emptyOnlyList && splitTextDirty()) {
            switch (askToSaveChanges()) {
                case Cancel:
                    syncControlsToMode(edited);
                    return;
                case Save:
                    if (!validateAndCommit(edited)) {
                        syncControlsToMode(edited);
                        return;
                    }
                    break;
                case DontSave:
                    break;
            }
        }
    }
    syncControlsToMode(target);
    ports_.defaults.set("SplitTunnelMode", target);
    // Off isn't stored here, so that the segment choice survives turning split tunneling off.
    if (target != kSplitModeOff) ports_.defaults.set("SplitTunnelSubMode", target);
    loadSplitTextForCurrentMode();
    updateSplitModeUI();
    updateSplitButtons();
    updateSplitStatus();
    if (target != kSplitModeOff) ports_.lists.refreshCuratedSitesMap();
}

bool SettingsWindowController::windowShouldClose() {
    if (!splitTextDirty()) return true;
    switch (askToSaveChanges()) {
        case DontSave:
            // Closing just hides the window, so the dropped edits are cleared from the editor
            // here.
            setEditorText(storedText(currentMode()));
            updateSplitButtons();
            return true;
        case Save:
            return validateAndCommit(currentMode());
        case Cancel:
            break;
    }
    return false;
}

void SettingsWindowController::loadCuratedList() {
    // An editor with nothing but spaces and line breaks counts as empty and is replaced without
    // asking.
    if (!splitTextView_->toPlainText().trimmed().isEmpty()) {
        const AlertResponse response = ports_.alerts.runModalInFront(
            alertOf(L("Replace the current list?"),
                    L("Loading the curated list replaces your current entries."),
                    {L("Replace"), L("Cancel")}));
        if (response.button != 0) return;
    }
    fetchCuratedListAndReplace();
}

void SettingsWindowController::fetchCuratedListAndReplace() {
    curatedLoading_ = true;
    splitLoadButton_->setEnabled(false);
    splitStatusLabel_->setText(qs(L("Loading curated list…")));
    const std::weak_ptr<int> alive = alive_;
    ports_.lists.fetchCuratedForWindow(
        [this, alive](Result<std::optional<std::vector<std::string>>> answer) {
            if (!alive.lock()) return;
            curatedLoading_ = false;
            splitLoadButton_->setEnabled(currentMode() != kSplitModeOff);
            // An error, an absent list and an empty list are treated alike: the editor keeps its
            // text. The order of the tests matters, as the list is looked into once it is known to
            // be there.
            if (!answer || !answer.value() || answer.value()->empty()) {
                splitStatusLabel_->setText(qs(L("Could not load curated list")));
                return;
            }
            std::string text;
            for (const std::string& domain : *answer.value()) {
                if (!text.empty()) text += '\n';
                text += domain;
            }
            // Shown for review: stored only when the user presses "Save".
            setEditorText(text);
            // setEditorText() sent no textChanged, so the buttons and status are updated here;
            // "Save" is enabled if the list differs from the stored one.
            updateSplitButtons();
            updateSplitStatus();
        });
}

}  // namespace kova
