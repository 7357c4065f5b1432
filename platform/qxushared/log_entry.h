// The programs' one rule for what they hand to QxuDiagAddLogEntry: which texts the player's front
// ends write at all, and the type, category and event id of an entry by its level. Each program's
// log front end keeps only its own module and level filter. Header-only, so the programs' unit
// tests get the same rule over the log double.
#pragma once
#include "qxtypes.h"
#include "qxushared/qxushared.h"

// Levels that have entries of their own; every other level is written as plain text.
enum : u8 {
    QXU_LOG_LEVEL_EVENT = 1,   // service event: the event code is the entry's id
    QXU_LOG_LEVEL_ERROR = 2,   // errors and notable events
};

// Categories of QxuDiagAddLogEntry.
enum : u16 {
    QXU_LOG_CATEGORY_FAILURE = 1,   // service events with a code above QXU_LOG_EVENT_CATEGORY_LIMIT
    QXU_LOG_CATEGORY_DEFAULT = 4,   // every other entry
};

// Fixed event ids of the text entries, and the event code above which an event is a failure.
enum : u32 {
    QXU_LOG_EVENT_CATEGORY_LIMIT = 768,
    QXU_LOG_ID_ERROR = 0xC0FF0BB8,   // level-2 entries
    QXU_LOG_ID_OTHER = 0x40FF03E8,   // every other text entry
};

// How an event code is compared with QXU_LOG_EVENT_CATEGORY_LIMIT: the player's codes are unsigned
// (0x80000000 and above are failures), the tone server's signed (negative codes are not).
enum class QxuEventCodeSign : u8 { Unsigned, Signed };

struct QxuLogEntryKind {
    u8 type;   // QXU_LOG_TYPE_EVENT or QXU_LOG_TYPE_TEXT
    u16 category;
    u32 eventId;
};

// Level 1: an event entry with the code as its id, category 1 when the code (compared as `sign`
// says) is above 768, else 4. Level 2: text, category 4, QXU_LOG_ID_ERROR. Any other level, 0
// included: text, category 4, QXU_LOG_ID_OTHER. The code counts at level 1 only.
constexpr QxuLogEntryKind QxuLogEntryKindOf(u8 level, u32 eventCode, QxuEventCodeSign sign) {
    if (level == QXU_LOG_LEVEL_EVENT) {
        const bool failure = sign == QxuEventCodeSign::Signed
                                 ? static_cast<s32>(eventCode) > s32{QXU_LOG_EVENT_CATEGORY_LIMIT}
                                 : eventCode > QXU_LOG_EVENT_CATEGORY_LIMIT;
        return {QXU_LOG_TYPE_EVENT,
                failure ? u16{QXU_LOG_CATEGORY_FAILURE} : u16{QXU_LOG_CATEGORY_DEFAULT}, eventCode};
    }
    return {QXU_LOG_TYPE_TEXT, QXU_LOG_CATEGORY_DEFAULT,
            level == QXU_LOG_LEVEL_ERROR ? u32{QXU_LOG_ID_ERROR} : u32{QXU_LOG_ID_OTHER}};
}

// The player's text filter: true when the text is present and its first character is printable
// ASCII (0x20..0x7E) or a carriage return. An empty text fails; only the first character counts.
constexpr bool QxuLogTextStartsPrintable(const char* text) {
    if (text == nullptr) {
        return false;
    }
    const unsigned char first = static_cast<unsigned char>(text[0]);
    return (first >= 0x20 && first <= 0x7E) || first == '\r';
}
