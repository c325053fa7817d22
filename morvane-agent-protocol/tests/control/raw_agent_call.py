"""An outside client of the agent: one raw unary call with mutual TLS.

Uses Debian's python3-grpcio without generated code: the request goes out as
bytes and the answer comes back as bytes. Prints one line:
"<status code name> <answer bytes in hex>" ("-" when there is no answer),
then the status details on a second line.

usage: raw_agent_call.py TARGET CA_PEM CERT_PEM KEY_PEM METHOD_PATH REQUEST_HEX
"""
import sys

import grpc


def main(argv):
    target, ca_path, cert_path, key_path, path, request_hex = argv[1:7]
    with open(ca_path, "rb") as f:
        ca = f.read()
    with open(cert_path, "rb") as f:
        cert = f.read()
    with open(key_path, "rb") as f:
        key = f.read()
    credentials = grpc.ssl_channel_credentials(root_certificates=ca, private_key=key, certificate_chain=cert)
    # The server certificate names "localhost", whatever address is dialled.
    options = [("grpc.ssl_target_name_override", "localhost")]
    with grpc.secure_channel(target, credentials, options=options) as channel:
        call = channel.unary_unary(path, request_serializer=None, response_deserializer=None)
        try:
            answer = call(bytes.fromhex(request_hex), timeout=30)
            print("OK", answer.hex() or "-")
            print("")
        except grpc.RpcError as error:
            print(error.code().name, "-")
            print(error.details() or "")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
