// The sample ticker: ticks on a fixed monotonic grid (start plus whole
// periods), each stamped with its scheduled time, at most one pending; ticks
// that fall while one is pending are lost, never queued.
#pragma once
