// SPDX-License-Identifier: MIT
#include "kx_calls.h"

#include <QApplication>
#include <QByteArrayAlgorithms>
#include <QStringDecoder>
#include <QStringEncoder>

#include <cstdio>
#include <cstdlib>

#include "form_message_box.h"
#include "form_style.h"
#include "kxcall.h"
#include "library_binding.h"
#include "platform.h"

static_assert(sample::kRecvInfoSize == KX_RECVINFO_SIZE);

namespace sample {
namespace {

// The character set texts cross the library in, or nullptr for UTF-8.
const char* NonUtf8CharacterSet(const char* character_set) {
  if (!character_set) character_set = plat::locale_character_set();
  if (!character_set || !*character_set) return nullptr;
  for (const char* utf8_alike : {"UTF-8", "utf8", "ANSI_X3.4-1968", "US-ASCII", "ASCII"}) {
    if (qstricmp(character_set, utf8_alike) == 0) return nullptr;
  }
  return character_set;
}

LibraryBinding& Binding() {
  static LibraryBinding binding(kLibraryFile);
  return binding;
}

// The program cannot go on without the library: one box naming what the
// loader said, then the end. A call made while that box is open (its loop
// still delivers events) ends the program at once rather than open another.
[[noreturn]] void ReportUnbound(const std::string& error) {
  static bool reporting = false;
  if (!reporting) {
    reporting = true;
    plat::log_error("kxsample", error.c_str());
    if (QApplication::instance() != nullptr) {
      FormMessageBox box(kApplicationTitle, QString::fromLocal8Bit(error),
                         QApplication::activeWindow());
      box.exec();
    }
  }
  std::fflush(nullptr);
  // The windows and their event loop are mid-call: leave without running
  // destructors under them.
  std::_Exit(kExitLibraryUnbound);
}

template <typename Function>
Function Resolve(const char* export_name) {
  void* address = Binding().resolve(export_name);
  if (address == nullptr) ReportUnbound(Binding().error());
  return reinterpret_cast<Function>(address);
}

}  // namespace

QByteArray toLibraryText(const QString& text, const char* character_set) {
  if (const char* name = NonUtf8CharacterSet(character_set)) {
    QStringEncoder encoder(name);
    if (encoder.isValid()) return encoder.encode(text);
  }
  return text.toUtf8();
}

QString fromLibraryText(const char* bytes, int size, const char* character_set) {
  if (const char* name = NonUtf8CharacterSet(character_set)) {
    QStringDecoder decoder(name);
    if (decoder.isValid()) return decoder.decode(QByteArrayView(bytes, size));
  }
  return QString::fromUtf8(bytes, size);
}

// A decoder keeps an incomplete character at the end of what it was given
// until the rest comes: never finished, it never shows it.
QString wholeCharactersOf(const char* bytes, int size, const char* character_set) {
  if (const char* name = NonUtf8CharacterSet(character_set)) {
    QStringDecoder decoder(name);
    if (decoder.isValid()) return decoder.decode(QByteArrayView(bytes, size));
  }
  QStringDecoder decoder(QStringDecoder::Utf8);
  return decoder.decode(QByteArrayView(bytes, size));
}

namespace lib {

int32_t Init(int32_t channel_id, int32_t window, int32_t interval) {
  static const auto call = Resolve<decltype(&::KXInit)>("KXInit");
  return call(channel_id, window, interval);
}

int32_t End(int32_t channel_id) {
  static const auto call = Resolve<decltype(&::KXEnd)>("KXEnd");
  return call(channel_id);
}

void EndAll() {
  static const auto call = Resolve<decltype(&::KXEndAll)>("KXEndAll");
  call();
}

int32_t ConvID(int32_t x, int32_t y) {
  static const auto call = Resolve<decltype(&::KXConvID)>("KXConvID");
  return call(x, y);
}

int32_t SendData(const char* host, int32_t channel_id, const char* data, int32_t length) {
  static const auto call = Resolve<decltype(&::KXSendData)>("KXSendData");
  return call(host, channel_id, data, length);
}

int32_t SendDataSync(const char* host, int32_t channel_id, const char* data, int32_t length,
                     int32_t confirm_channel_id) {
  static const auto call = Resolve<decltype(&::KXSendDataSync)>("KXSendDataSync");
  return call(host, channel_id, data, length, confirm_channel_id);
}

int32_t RecvDataInfo(int32_t channel_id, char* buffer, int32_t length, const char* fill,
                     char* info) {
  static const auto call = Resolve<decltype(&::KXRecvDataInfo)>("KXRecvDataInfo");
  return call(channel_id, buffer, length, fill, info);
}

}  // namespace lib
}  // namespace sample
