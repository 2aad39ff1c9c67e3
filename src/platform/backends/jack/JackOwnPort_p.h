#pragma once
// A port of ours that other clients connect to (the application's own input or output), made
// by the backend and opened as a device. It stays registered while the backend lists it or an
// open port of it holds it: taken away while open, it goes once that port has closed, since the
// real-time thread may still be using it until then.

#include <jack/jack.h>

#include <memory>
#include <string>

namespace tq3::backend {

class JackClient;

class JackOwnPort
{
public:
    // Registers `name` on `client` (JackPortIsInput or JackPortIsOutput in `flags`); null when
    // the server would not (the name taken, the server gone).
    static std::shared_ptr<JackOwnPort> make(const std::shared_ptr<JackClient>& client,
                                             const std::string& name, unsigned long flags);
    ~JackOwnPort();
    JackOwnPort(const JackOwnPort&) = delete;
    JackOwnPort& operator=(const JackOwnPort&) = delete;

    const std::shared_ptr<JackClient>& client() const { return m_client; }
    jack_port_t* port() const { return m_port; }
    // "client:port", as other clients see it.
    const std::string& fullName() const { return m_fullName; }
    bool output() const { return m_output; }

private:
    JackOwnPort(std::shared_ptr<JackClient> client, jack_port_t* port, bool output);

    std::shared_ptr<JackClient> m_client;
    jack_port_t* m_port;
    std::string m_fullName;
    bool m_output;
};

} // namespace tq3::backend
