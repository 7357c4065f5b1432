// The library's own diagnostic log module "QovAmpApi".
#include <cstdarg>
#include <cstdio>

#include "api_internal.h"
#include "qxushared/qxushared.h"

u8 logLevel = 2;
u32 hQxuDiagHandle_DLL = 0;

namespace {

// Event ids of the text entries: failures and everything else.
constexpr u32 EVENT_ID_ERROR = 0xC0FF0BB8;
constexpr u32 EVENT_ID_INFO = 0x40FF03E8;
// Event codes above this one are logged in category 1, the others in category 4.
constexpr u32 EVENT_CODE_CATEGORY_LIMIT = 768;

}  // namespace

void qovamp_LogMsg(const char* text, u8 level, u32 eventCode) {
    if (level > logLevel || text == nullptr) {
        return;
    }
    const unsigned char first = static_cast<unsigned char>(text[0]);
    if (!((first >= 0x20 && first <= 0x7E) || first == '\r')) {
        return;
    }
    if (hQxuDiagHandle_DLL == 0) {
        return;
    }
    u8 type = QXU_LOG_TYPE_TEXT;
    u16 category = 4;
    u32 eventId = EVENT_ID_INFO;
    if (level == 1) {
        type = QXU_LOG_TYPE_EVENT;
        category = eventCode > EVENT_CODE_CATEGORY_LIMIT ? 1 : 4;
        eventId = eventCode;
    } else if (level == API_LOG_ERROR) {
        eventId = EVENT_ID_ERROR;
    }
    QxuDiagAddLogEntry(hQxuDiagHandle_DLL, type, category, eventId, text);
}

void apiLogf(u8 level, u32 eventCode, const char* format, ...) {
    if (level > logLevel) {
        return;
    }
    char text[API_TEXT_LEN];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    qovamp_LogMsg(text, level, eventCode);
}
