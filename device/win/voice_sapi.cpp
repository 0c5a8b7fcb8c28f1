// SPDX-License-Identifier: GPL-3.0-or-later
// The virtual device's voice through SAPI.
#include "device/win/voice_sapi.h"

#include <windows.h>
// windows.h first: sapi.h needs its types.
#include <sapi.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/win_text.h"

namespace vdev::sapi {

namespace {

// The format id of a WAVEFORMATEX stream (SPDFID_WaveFormatEx), which the
// MinGW import library leaves out.
constexpr GUID wave_format_ex = {
    0xC31ADBAE, 0x527F, 0x4ff5, {0xA2, 0x30, 0xF6, 0x2B, 0xB6, 0x1F, 0xF7, 0x0C}};

// "CALL: the system's text (0x8...)".
std::string hresult(const char* call, HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    wchar_t* w = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&w), 0, nullptr);
    std::string text = n ? plat::win::narrow(std::wstring_view(w, n)) : std::string();
    LocalFree(w);
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return std::string(call) + ": " + (text.empty() ? code : text + " (" + code + ")");
}

template <class T>
void release(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

}  // namespace

struct Speaker::Thread {
    enum class Op : uint8_t { say, purge, finish, stop };
    struct Command {
        Op op;
        std::wstring text;
    };

    std::mutex m;
    std::condition_variable cv;
    std::deque<Command> commands;
    bool ready = false;     // the thread has its voice, or has given up (why)
    std::string why;        // why there is no voice
    std::string error;      // the first failure while speaking
    unsigned finished = 0;  // finish commands carried out
    std::thread thread;

    void fail(const std::string& e) {
        std::lock_guard<std::mutex> lock(m);
        if (error.empty()) error = e;
    }

    // The voice of `wav_path` ("" the sound card): on this thread, with COM
    // held here from the start to the end.
    void run(const std::wstring& wav_path) {
        const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        ISpVoice* voice = nullptr;
        ISpStream* stream = nullptr;
        std::string no;
        if (FAILED(init)) no = hresult("CoInitializeEx", init);
        if (no.empty()) open_voice(wav_path, voice, stream, no);
        {
            std::lock_guard<std::mutex> lock(m);
            why = no;
            ready = true;
        }
        cv.notify_all();
        while (no.empty()) {
            Command c;
            {
                std::unique_lock<std::mutex> lock(m);
                cv.wait(lock, [&] { return !commands.empty(); });
                c = std::move(commands.front());
                commands.pop_front();
            }
            if (c.op == Op::stop) break;
            HRESULT hr = S_OK;
            if (c.op == Op::say) {
                // Behind what is being said; the text as text, never as XML.
                hr = voice->Speak(c.text.c_str(), SPF_ASYNC | SPF_IS_NOT_XML, nullptr);
                if (FAILED(hr)) fail(hresult("ISpVoice::Speak", hr));
            } else if (c.op == Op::purge) {
                hr = voice->Speak(nullptr, SPF_ASYNC | SPF_PURGEBEFORESPEAK, nullptr);
                if (FAILED(hr)) fail(hresult("ISpVoice::Speak", hr));
            } else {
                voice->WaitUntilDone(30000);
                {
                    std::lock_guard<std::mutex> lock(m);
                    ++finished;
                }
                cv.notify_all();
            }
        }
        if (voice) {
            // A file gets all that was asked; the sound card stops at once.
            if (stream)
                voice->WaitUntilDone(30000);
            else
                voice->Speak(nullptr, SPF_PURGEBEFORESPEAK, nullptr);
            voice->SetOutput(nullptr, FALSE);
        }
        if (stream) stream->Close();
        release(stream);
        release(voice);
        if (SUCCEEDED(init)) CoUninitialize();
    }

    static void open_voice(const std::wstring& wav_path, ISpVoice*& voice, ISpStream*& stream,
                           std::string& no) {
        HRESULT hr = CoCreateInstance(CLSID_SpVoice, nullptr, CLSCTX_ALL, IID_ISpVoice,
                                      reinterpret_cast<void**>(&voice));
        if (FAILED(hr)) {
            voice = nullptr;
            no = "SAPI cannot be used: " + hresult("CoCreateInstance", hr);
            return;
        }
        // A German voice where one is installed; without any voice there is
        // nothing to speak with.
        ISpObjectTokenCategory* voices = nullptr;
        hr = CoCreateInstance(CLSID_SpObjectTokenCategory, nullptr, CLSCTX_ALL,
                              IID_ISpObjectTokenCategory, reinterpret_cast<void**>(&voices));
        if (SUCCEEDED(hr)) hr = voices->SetId(SPCAT_VOICES, FALSE);
        ULONG all = 0;
        if (SUCCEEDED(hr)) {
            IEnumSpObjectTokens* list = nullptr;
            if (SUCCEEDED(voices->EnumTokens(nullptr, nullptr, &list)) && list)
                list->GetCount(&all);
            release(list);
            if (SUCCEEDED(voices->EnumTokens(L"Language=407", nullptr, &list)) && list) {
                ISpObjectToken* german = nullptr;
                ULONG got = 0;
                if (list->Next(1, &german, &got) == S_OK && got == 1) voice->SetVoice(german);
                release(german);
            }
            release(list);
        }
        release(voices);
        if (all == 0) {
            no = "no SAPI voice is installed";
            release(voice);
            return;
        }
        if (!wav_path.empty() && !to_file(wav_path, voice, stream, no)) return;
        // A voice that cannot speak (Wine's SAPI has the voice object and a
        // "Wine Default Voice", but speaks nothing): a purge of nothing,
        // which every voice that speaks takes, tells at once.
        hr = voice->Speak(nullptr, SPF_ASYNC | SPF_PURGEBEFORESPEAK, nullptr);
        if (FAILED(hr)) {
            no = "SAPI cannot speak: " + hresult("ISpVoice::Speak", hr);
            close_file(stream);
            release(voice);
        }
    }

    static void close_file(ISpStream*& stream) {
        if (stream) stream->Close();
        release(stream);
    }

    // The voice's output into the WAV file `wav_path`.
    static bool to_file(const std::wstring& wav_path, ISpVoice*& voice, ISpStream*& stream,
                        std::string& no) {
        // The WAV file: 22050 Hz, mono, 16 bit (espeak-ng's own format on
        // the other systems).
        HRESULT hr = CoCreateInstance(CLSID_SpStream, nullptr, CLSCTX_ALL, IID_ISpStream,
                                      reinterpret_cast<void**>(&stream));
        if (FAILED(hr)) stream = nullptr;
        const char* call = "CoCreateInstance";
        WAVEFORMATEX f{};
        f.wFormatTag = WAVE_FORMAT_PCM;
        f.nChannels = 1;
        f.nSamplesPerSec = 22050;
        f.wBitsPerSample = 16;
        f.nBlockAlign = 2;
        f.nAvgBytesPerSec = 44100;
        if (SUCCEEDED(hr)) {
            call = "ISpStream::BindToFile";
            hr = stream->BindToFile(wav_path.c_str(), SPFM_CREATE_ALWAYS, &wave_format_ex, &f, 0);
        }
        if (SUCCEEDED(hr)) {
            call = "ISpVoice::SetOutput";
            hr = voice->SetOutput(stream, TRUE);
        }
        if (SUCCEEDED(hr)) return true;
        no = "SAPI cannot write the WAV file: " + hresult(call, hr);
        close_file(stream);
        release(voice);
        return false;
    }

    void post(Op op, std::wstring text = {}) {
        {
            std::lock_guard<std::mutex> lock(m);
            commands.push_back({op, std::move(text)});
        }
        cv.notify_all();
    }
};

std::unique_ptr<Speaker> Speaker::open(const std::string& wav_path, std::string& why) {
    auto t = std::make_shared<Thread>();
    const std::wstring path = wav_path.empty() ? std::wstring() : plat::win::wide(wav_path);
    t->thread = std::thread([t = t.get(), path] { t->run(path); });
    std::unique_lock<std::mutex> lock(t->m);
    t->cv.wait(lock, [&] { return t->ready; });
    if (!t->why.empty()) {
        why = t->why;
        lock.unlock();
        t->thread.join();
        return nullptr;
    }
    lock.unlock();
    return std::unique_ptr<Speaker>(new Speaker(std::move(t)));
}

Speaker::~Speaker() {
    t_->post(Thread::Op::stop);
    t_->thread.join();
}

void Speaker::say(const std::string& utf8) {
    t_->post(Thread::Op::say, plat::win::wide(utf8));
}

void Speaker::purge() {
    t_->post(Thread::Op::purge);
}

void Speaker::finish() {
    std::unique_lock<std::mutex> lock(t_->m);
    const unsigned want = t_->finished + 1;
    t_->commands.push_back({Thread::Op::finish, {}});
    t_->cv.notify_all();
    t_->cv.wait(lock, [&] { return t_->finished >= want; });
}

std::string Speaker::error() const {
    std::lock_guard<std::mutex> lock(t_->m);
    return t_->error;
}

}  // namespace vdev::sapi
