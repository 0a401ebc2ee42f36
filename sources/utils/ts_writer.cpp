// The writer's protocol, the same on every platform: an output is written
// into a temporary file beside its target, which takes the target's place
// only once every byte is written and synced, or is removed; meanwhile the
// handler of a signal or console event finds it registered and removes
// it. Written once over the steps each platform makes it of
// (ts_writer_steps.h).
#include "ts_writer_steps.h"

#include <new>
#include <utility>

namespace tessra {

namespace {

// Takes the temporary file off the handler's list. Call under a
// signal_block.
void unlist(ts_output& out)
{
    dont_remove_file_on_signal(out.pending_file);
    out.pending = false;
}

// Discards an output that was not committed: nothing of it is left.
void discard(ts_output& out)
{
    discard_step(out);
    out.open = false;
    signal_block block;
    if (out.pending) {
        remove_step(out.temp_path);
        unlist(out);
    }
}

class ts_file_writer : public ts_writer {
public:
    // Takes over `out`, just opened.
    explicit ts_file_writer(ts_output* out) : out_(out)
    {
        signal_block block;
        output_opened();
    }

    ~ts_file_writer() override
    {
        discard(*out_);
        signal_block block;
        output_closed();
    }

    ts_file_writer(const ts_file_writer&) = delete;
    ts_file_writer& operator=(const ts_file_writer&) = delete;

    bool in_place() const override { return out_->in_place; }

    bool write_bytes(const void* bytes, std::size_t size) override
    {
        return write_step(*out_, static_cast<const unsigned char*>(bytes), size);
    }

    bool seek(std::uint32_t position) override { return seek_step(*out_, position); }

    std::uint32_t tell() override { return static_cast<std::uint32_t>(out_->position); }

    map_result map_output(std::size_t length, unsigned char*& data, bool fault_ahead) override
    {
        return map_step(*out_, length, data, fault_ahead);
    }

    bool unmap_output(std::size_t length) override { return unmap_step(*out_, length); }

    bool finish() override
    {
        ts_output& out = *out_;
        if (!out.open)
            return false;
        bool ok = sync_data_step(out);
        if (out.in_place) {
            ok = close_in_place_step(out) && ok;
            out.open = false;
            return ok;
        }
        return commit(ok);
    }

    ts_failure failure() const override { return failure_step(*out_); }

private:
    // Puts the complete new file in place, when `ok`, or removes it. A
    // signal (a console event) either comes before the commit window opens
    // and the run ends by it with the old file kept, or waits for the
    // outcome: the old file kept, or the new one in place and the run
    // ending with its own status.
    bool commit(bool ok)
    {
        ts_output& out = *out_;
        ok = before_commit_step(out, ok);
        ok = open_commit_window_step(out, ok);
        bool temp_kept = false;
        if (ok && !put_in_place_step(out, temp_kept))
            ok = false;
        {
            signal_block block;
            if (!ok && !temp_kept && out.pending)
                remove_step(out.temp_path);
            if (out.pending)
                unlist(out);
            close_commit_window_step(out, ok);
        }
        ok = after_commit_step(out, ok);
        out.open = false;
        return ok;
    }

    std::unique_ptr<ts_output> out_;
};

} // namespace

std::unique_ptr<ts_writer> make_file_writer(std::unique_ptr<ts_output> out)
{
    auto* writer = new (std::nothrow) ts_file_writer(out.get());
    if (!writer) {
        discard(*out);
        return nullptr;
    }
    (void)out.release(); // the writer's now
    return std::unique_ptr<ts_writer>(writer);
}

} // namespace tessra
