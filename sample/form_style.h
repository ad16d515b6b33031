// SPDX-License-Identifier: MIT
// What the three windows share: the application title, placement in twips,
// the Japanese gothic fonts, the grey read-only boxes and the message box.
#pragma once

#include <QFont>
#include <QString>

#include <initializer_list>

class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace sample {

// Caption of every box without a caption of its own.
inline const QString kApplicationTitle = QStringLiteral("sample");

// Positions and sizes come in twips; Qt's logical pixels carry high-DPI
// scaling, so a twip is a fixed fifteenth of one.
inline constexpr int kTwipsPerPixel = 15;
constexpr int pixels(int twips) { return twips / kTwipsPerPixel; }

// Places a control by its rectangle in twips, relative to its parent.
void placeTwips(QWidget* control, int left, int top, int width, int height);

// Controls with their object name, caption or text and rectangle in twips.
// Buttons are neither default nor cancel buttons; Return presses the one
// that has the focus (FormButton). A text box takes a single line: line
// breaks and tabs that come in become blanks (SingleLineValidator).
QLabel* addLabel(QWidget* parent, const char* name, const QString& caption, int left, int top,
                 int width, int height);
QLineEdit* addTextBox(QWidget* parent, const char* name, const QString& text, int left, int top,
                      int width, int height);
QPushButton* addButton(QWidget* parent, const char* name, const QString& caption, int left,
                       int top, int width, int height);

// Sets the keyboard focus order: each control follows the one before it.
void setTabChain(std::initializer_list<QWidget*> chain);

// Gives a window its client-area size in twips, fixed.
void sizeClientTwips(QWidget* window, int width, int height);

// The gothic face the windows ask for by name, at a point size. Where the
// name is not installed a Japanese gothic that Debian ships stands in.
QFont gothicFont(qreal points);

// The windows' font for controls without one of their own: a Japanese
// proportional gothic, so that Japanese captions fit their controls.
QFont defaultFormFont();

// A text box that shows what the program puts there, as it is: selectable,
// not editable, black on light grey (192, 192, 192).
void makeReadOnlyGrey(QLineEdit* box);

// A modal box with the application title, one OK button and no icon
// (FormMessageBox: it takes no key that was held down when it opened);
// returns once the user has closed it.
void showMessage(QWidget* parent, const QString& text);

}  // namespace sample
