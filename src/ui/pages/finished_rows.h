// What the Uploads and Downloads pages share: clearing the rows of finished
// transfers, and the timer that does it while an auto clear box is ticked.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "platform/event_loop.h"
#include "ui/model/dialog.h"

namespace qv::ui {

// Deletes every row whose status (column 2, read up to 99 characters) is
// exactly one of `finished`; `removed` hears each deleted row's item data.
void clearFinishedRows(Control& list, std::initializer_list<std::string_view> finished,
                       const std::function<void(std::int64_t)>& removed = {});

// Every 250 ms, while box `boxId` of `page` is ticked, presses its button
// `buttonId` as a user would.
std::unique_ptr<platform::Timer> startAutoClear(platform::EventLoop& loop, Dialog& page, int boxId,
                                                int buttonId);

}  // namespace qv::ui
