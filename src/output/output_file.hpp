#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "output/write_back_throttle.hpp"
#include "system/file_identity.hpp"

struct iovec;

namespace gronfel_detail {

// Removes the named temporary files of outputs not yet committed. Async-signal-safe: meant for a
// program's handler of termination signals; the library installs no handler itself.
void remove_published_temporaries() noexcept;

// Whether every output of this process is in place under its name, and at least one is: a
// handler of termination signals may then end the run as a success. Async-signal-safe; waits
// while another thread is putting its table in place.
bool all_tables_placed() noexcept;

// An output file that a failed run never damages: a regular file (or a new one) is written to an
// unnamed file in the target's directory (or, where the system cannot, a hidden temporary file)
// that commit() puts in place under the target name; a device or FIFO is written in place, and a
// path naming one of the process's open descriptors is written through that descriptor. Every
// failure throws gronfel_error naming the path; a failure of the system adds its reason.
class output_file {
 public:
  // Refuses a target that is the input file, so that the input is never replaced by its table.
  output_file(const std::string& path, const file_identity& input);
  // The caller's open descriptor, written where it stands and named /dev/fd/N in diagnostics;
  // it stays open.
  output_file(int descriptor, const file_identity& input);
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  // Removes the temporary file of a write that was never committed.
  ~output_file();

  // Claims space for at least this many bytes before they are written, where the file system
  // can; only a hint, so a file system that cannot is written as before.
  void reserve(std::uint64_t bytes) noexcept;
  // Whether the file's pages live in memory alone: a regular file on tmpfs or ramfs.
  bool in_memory() const noexcept { return memory_pages; }
  // The bytes of the file this output replaces, or of the regular file it writes in place,
  // which stay while the table is written.
  std::uint64_t kept_bytes() const noexcept { return old_bytes; }
  // Under a memory limit: keeps at most `budget` bytes of a file this output created dirty or
  // under writeback (write_back_throttle). Does nothing for a file in memory or in place.
  void limit_write_back(std::uint64_t budget);
  // For a file in memory: calls check(bytes) before the file grows past `checked` bytes, with
  // some room beyond the write, and so on; a check that throws fails that write.
  void check_growth(std::uint64_t checked, std::function<void(std::uint64_t)> check);
  void write(const char* data, std::size_t size);
  // Writes the pieces one after the other, in one call where the system takes them all.
  void write(std::span<const iovec> pieces);
  // Whether write_at may be used: a regular file that this output created or replaces, not a
  // device, FIFO or descriptor that is written where it stands.
  bool positional() const noexcept { return !in_place; }
  // Writes size bytes at offset without moving the file position; several threads may write
  // distinct ranges at once. A failure throws and leaves the temporary file to the destructor.
  void write_at(std::uint64_t offset, const char* data, std::size_t size) const;
  void write_at(std::uint64_t offset, std::span<const iovec> pieces) const;
  // The file offset the first write lands at: 0 for a positional file; for a descriptor written
  // where it stands, the end of a file open for appending, else its current offset, or 0 where
  // it has none (a pipe).
  std::uint64_t start_offset() const noexcept;
  // Closes the file and puts it in place under the target name.
  void commit();

 private:
  // Counts the output as unfinished from its construction until it is in place or destroyed.
  class unfinished_mark {
   public:
    unfinished_mark() noexcept;
    unfinished_mark(const unfinished_mark&) = delete;
    unfinished_mark& operator=(const unfinished_mark&) = delete;
    ~unfinished_mark();
    void placed() noexcept;

   private:
    bool counted = true;
  };

  // Calls the growth check when a write would end past what it checked.
  class growth_guard {
   public:
    growth_guard(std::uint64_t checked, std::function<void(std::uint64_t)> check)
        : checked(checked), check(std::move(check)) {}
    void before(std::uint64_t end);

   private:
    std::mutex mutex;
    std::atomic<std::uint64_t> checked;
    const std::function<void(std::uint64_t)> check;
  };

  void before_write(std::uint64_t end) const;
  void after_write(std::uint64_t offset, std::uint64_t size) const noexcept;
  void open_descriptor(int number, const file_identity& input);
  void open_target(const file_identity& input);
  void create_hidden();
  void name_unnamed();
  void keep_access();
  void rename_into_place();
  [[noreturn]] void fail(int error_number);
  [[noreturn]] void throw_failure(int error_number) const;
  [[noreturn]] void refuse(const char* reason);
  void discard() noexcept;
  void forget_temporary() noexcept;

  unfinished_mark unfinished;
  std::string path;
  std::string target;
  std::string temporary;
  int descriptor = -1;
  int published_slot = -1;
  bool target_exists = false;
  bool unnamed = false;
  bool in_place = false;
  bool memory_pages = false;
  std::uint64_t old_bytes = 0;
  // The bytes write() has put in the file, from its start.
  std::uint64_t appended = 0;
  std::unique_ptr<write_back_throttle> throttle;
  std::unique_ptr<growth_guard> growth;
};

}  // namespace gronfel_detail
