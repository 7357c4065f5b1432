// How an entry of the player's log modules ("QovAmp" and "QovAmpApi") is written: its type,
// category and event id follow from its level and, for service events, its event code.
#pragma once
#include "qxtypes.h"
#include "qxushared/qxushared.h"

enum : u32 {
    LOG_EVENT_CATEGORY_LIMIT = 768,   // event codes above it get category 1
    LOG_ID_ERROR = 0xC0FF0BB8,        // event id of level-2 entries
    LOG_ID_OTHER = 0x40FF03E8,        // event id of every other text entry
};

struct LogEntryKind {
    u8 type;          // QXU_LOG_TYPE_EVENT or QXU_LOG_TYPE_TEXT
    u16 category;
    u32 eventId;
};

// Level 1: a service event (type 7) with the code as event id, category 1 above 768 and 4
// otherwise. Level 2: text, category 4, LOG_ID_ERROR. Any other level: text, category 4,
// LOG_ID_OTHER.
inline LogEntryKind qovamp_LogEntryKind(u8 level, u32 eventCode) {
    if (level == 1) {
        return {QXU_LOG_TYPE_EVENT, static_cast<u16>(eventCode > LOG_EVENT_CATEGORY_LIMIT ? 1 : 4),
                eventCode};
    }
    return {QXU_LOG_TYPE_TEXT, 4, level == 2 ? LOG_ID_ERROR : LOG_ID_OTHER};
}
