// Points inside the settings window, in its own coordinates at its fixed size, for the
// test that clicks it with real X input: the list editor and the "Only listed"
// segment. The offscreen layout test checks that they hit those controls.
#pragma once

namespace kova::test {

inline constexpr int kSettingsEditorX = 210;
inline constexpr int kSettingsEditorY = 418;
inline constexpr int kSettingsOnlyListedX = 315;
inline constexpr int kSettingsOnlyListedY = 285;

}  // namespace kova::test
