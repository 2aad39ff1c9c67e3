#pragma once
// The librarian's window: the ports (chosen from lists, remembered by identity), the monitor,
// and the three jobs of a librarian: ask who the synthesizer is, receive a dump into a .syx
// file, send a .syx file.

#include <QByteArray>
#include <QMainWindow>
#include <QUuid>

#include <functional>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QSettings;
class QSpinBox;
class QTimer;

namespace librarian {

class MidiSession;
class MonitorView;

class LibrarianWindow : public QMainWindow
{
    Q_OBJECT

public:
    // `demo`: the virtual backend's simulated synthesizer is the default choice, and Receive
    // asks it for a dump. The choice of ports is kept in `settings`.
    LibrarianWindow(MidiSession& session, QSettings& settings, bool demo,
                    QWidget* parent = nullptr);
    ~LibrarianWindow() override;

    // Asks for a file name (save: to write); empty when the person cancels. A file dialog
    // unless set otherwise (tests set it).
    using FileChooser = std::function<QString(bool save)>;
    void setFileChooser(FileChooser chooser) { m_chooseFile = std::move(chooser); }

    // The widgets, for those who drive the window as a person would (the tests).
    QComboBox* inputBox() const { return m_input; }
    QComboBox* outputBox() const { return m_output; }
    QLabel* portStatus() const { return m_portStatus; }
    MonitorView* monitor() const { return m_monitor; }
    QPushButton* identifyButton() const { return m_identify; }
    QLabel* identity() const { return m_identity; }
    QPushButton* receiveButton() const { return m_receive; }
    QPushButton* stopReceiveButton() const { return m_stopReceive; }
    QSpinBox* expectedBytes() const { return m_expected; }
    QLineEdit* requestText() const { return m_request; }
    QProgressBar* receiveProgress() const { return m_receiveProgress; }
    QLabel* receiveStatus() const { return m_receiveStatus; }
    QPushButton* sendButton() const { return m_send; }
    QPushButton* cancelSendButton() const { return m_cancelSend; }
    QSpinBox* pauseMs() const { return m_pauseMs; }
    QProgressBar* sendProgress() const { return m_sendProgress; }
    QLabel* sendStatus() const { return m_sendStatus; }

private:
    QWidget* makePorts();
    QWidget* makeLibrarian();
    void fillPortBox(bool output);
    void choosePort(bool output);
    void reopenRemembered(bool output);
    void onPortsChanged();
    void onPortLost(bool output, const QUuid& id, const QString& name);
    void onMessage(const QByteArray& message, qint64 time);
    void identify();
    void startReceive();
    void updateReceive();
    void finishReceive(const QString& why);
    void startSend();
    void onSendProgress(quint64 send, qint64 bytesSent, qint64 bytesTotal, int messagesSent,
                        int messagesTotal);
    void onSent(quint64 send);
    void onSendFailed(quint64 send, const QString& reason, bool cancelled);
    void endSend(const QString& status);
    QString settingsKey(bool output) const;
    // What the window says of the ports, one line a direction.
    void showPortStatus(bool output, const QString& text, bool problem);

    MidiSession& m_session;
    QSettings& m_settings;
    const bool m_demo;
    FileChooser m_chooseFile;

    QComboBox* m_input = nullptr;
    QComboBox* m_output = nullptr;
    QLabel* m_portStatus = nullptr;
    QString m_statusText[2];
    bool m_statusProblem[2] = {false, false};
    MonitorView* m_monitor = nullptr;

    QPushButton* m_identify = nullptr;
    QLabel* m_identity = nullptr;
    QTimer* m_identifyTimeout = nullptr;
    bool m_awaitingIdentity = false;

    QLineEdit* m_request = nullptr;
    QSpinBox* m_expected = nullptr;
    QPushButton* m_receive = nullptr;
    QPushButton* m_stopReceive = nullptr;
    QProgressBar* m_receiveProgress = nullptr;
    QLabel* m_receiveStatus = nullptr;
    QTimer* m_receiveTimer = nullptr;
    bool m_receiving = false;
    QString m_receivePath;
    QByteArray m_received;
    qint64 m_receiveStarted = 0;

    QPushButton* m_send = nullptr;
    QPushButton* m_cancelSend = nullptr;
    QSpinBox* m_pauseMs = nullptr;
    QProgressBar* m_sendProgress = nullptr;
    QLabel* m_sendStatus = nullptr;
    quint64 m_sending = 0;
    qint64 m_sendTotal = 0;
    qint64 m_sendDone = 0;
};

} // namespace librarian
