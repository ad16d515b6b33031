// SPDX-License-Identifier: MIT
// kx_bare_window: a bare Qt Widgets program that shows one empty window
// captioned "bare" and nothing else, linking Qt Widgets alone. The yardstick
// of the start benchmarks: what starting any Qt program costs.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle("bare");
  window.resize(275, 161);
  window.show();
  return app.exec();
}
