"""A TCP proxy in front of the private server that makes the server go
away in the middle of an insert, at the same point every time: once a
connection has sent more than `cut_after` bytes towards the server, the
server's side is closed, the rest of what the client sends is read and
dropped, and the client finds the end of the stream when it reads the
server's answer. The first `cuts` connections that get so far are cut;
the others pass whole."""

import socket
import threading


class CutProxy:
    def __init__(self, upstream_port, cut_after, cuts=1):
        self.upstream = ("127.0.0.1", upstream_port)
        self.cut_after = cut_after
        self.cuts = cuts
        self.cut = 0
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.address = "127.0.0.1:%d" % self.port
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.listener.close()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(self.upstream)
            threading.Thread(target=self._down, args=(server, client), daemon=True).start()
            threading.Thread(target=self._up, args=(client, server), daemon=True).start()

    def _take_cut(self):
        with self.lock:
            if self.cut < self.cuts:
                self.cut += 1
                return True
            return False

    def _up(self, client, server):
        sent = 0
        cutting = False
        while True:
            try:
                data = client.recv(1 << 16)
            except OSError:
                data = b""
            if not data:
                break
            if cutting:
                continue  # dropped: the server is gone
            sent += len(data)
            if sent > self.cut_after and self._take_cut():
                cutting = True
                server.shutdown(socket.SHUT_RDWR)  # wakes the other direction's thread
                try:
                    client.shutdown(socket.SHUT_WR)
                except OSError:
                    pass
                continue
            try:
                server.sendall(data)
            except OSError:
                break
        for s in (client, server):
            try:
                s.close()
            except OSError:
                pass

    def _down(self, server, client):
        while True:
            try:
                data = server.recv(1 << 16)
                if not data:
                    break
                client.sendall(data)
            except OSError:
                break
        try:
            client.shutdown(socket.SHUT_WR)
        except OSError:
            pass
